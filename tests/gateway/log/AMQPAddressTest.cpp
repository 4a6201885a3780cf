#include <gtest/gtest.h>

#include <stdexcept>

#include "gateway/log/AMQPAddress.h"

namespace corvid::fleet {
namespace {

TEST(AMQPAddress, NamesEachNodeTheUserAndTheVirtualHost) {
  const AMQPAddress address =
      amqpAddressFrom("amqp://post%40man:se%2Fcret@one:5673,two,[::1]:99/fleet%2Fa");
  ASSERT_EQ(address.nodes.size(), 3U);
  EXPECT_EQ(address.nodes[0].host, "one");
  EXPECT_EQ(address.nodes[0].port, 5673);
  EXPECT_EQ(address.nodes[1].host, "two");
  EXPECT_EQ(address.nodes[1].port, 5672);
  EXPECT_EQ(address.nodes[2].host, "::1");
  EXPECT_EQ(address.nodes[2].port, 99);
  EXPECT_EQ(address.user, "post@man");
  EXPECT_EQ(address.password, "se/cret");
  EXPECT_EQ(address.vhost, "fleet/a");
}

TEST(AMQPAddress, HasTheUsualNamesWhereNoneIsSaid) {
  const AMQPAddress address = amqpAddressFrom("amqp://log");
  EXPECT_EQ(address.user, "guest");
  EXPECT_EQ(address.vhost, "/");
}

TEST(AMQPAddress, IsNotMadeOfATextThatIsNone) {
  for (const char* const text :
       {"", "amqp://", "kafka://one", "amqp://one,,two", "amqp://one:0", "amqp://one:65536",
        "amqp://one:x", "amqp://:5672", "amqp://[::1", "amqp://one,"})
    EXPECT_THROW(amqpAddressFrom(text), std::invalid_argument) << text;
}

}  // namespace
}  // namespace corvid::fleet
