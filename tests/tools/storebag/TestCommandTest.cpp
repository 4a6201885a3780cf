#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include "base/Reading.h"
#include "platform/data/JSON.h"
#include "tests/support/Scratch.h"
#include "tests/tools/storebag/StorebagTool.h"

namespace corvid {
namespace {

using testing::EndsWith;
using testing::HasSubstr;

constexpr const char* tested = R"({"version":"1","release":{"httpPost":{"clients":[
  {"client":"Player","post_url":"https://c.example/p","locale_whitelist":["DE"],
   "sampling_threshold":0.5,"event_threshold":0,"filters":[{"key":"secret","action":"remove"}]}]}}})";

constexpr const char* facts = R"({"productFamily":"Bench","country":"DE","consent":true,
  "sessionInfo":{"RequireUserInfo":true,"BatchEvent":true},"userInfo":{"_clientName":"Player"}})";

class TestCommand : public testing::Test {
 protected:
  // A test of the player, with what it expects.
  static std::string one(const std::string& rest, const char* name = "one") {
    return fmt::format(R"({{"name":"{}","clientType":"tessel","facts":{},{}}})", name, facts, rest);
  }
  ToolResult run(const std::string& tests, std::vector<std::string> more = {}) const {
    std::vector<std::string> arguments{"test", _file, _folder.write("tests.json", tests)};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return storebagTool(arguments);
  }
  // What a test that fails says.
  std::string failureOf(const std::string& rest) const {
    const ToolResult result = run("[" + one(rest) + "]");
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_EQ(result.errors, "");
    EXPECT_THAT(result.output, testing::StartsWith("FAILED one\n       "));
    EXPECT_THAT(result.output, EndsWith("\n0 passed, 1 failed\n"));
    return result.output.substr(18, result.output.find("\n0 passed") - 18);
  }
  void expectPass(const std::string& rest) const {
    const ToolResult result = run("[" + one(rest) + "]");
    EXPECT_EQ(result.status, 0) << rest;
    EXPECT_EQ(result.output, "ok     one\n1 passed, 0 failed\n");
  }
  void expectWrong(const std::string& tests, const std::string& message) const {
    const std::string file = _folder.write("tests.json", tests);
    expectFailure({"test", _file, file},
                  file + ": " + message + " (corvid-storebag test --help says more)", 64);
  }

  const ScratchFolder _folder;
  const std::string _file = _folder.write("storebag", tested);
};

TEST_F(TestCommand, PassesWhereTheStorebagDoesWhatIsExpected) {
  expectPass(R"("expect":{"httpPost":{"state":"sending","reason":"reporting","entry":0}})");
  expectPass(R"("expect":{"httpPost":{"samplingThreshold":0.5,"eventThreshold":0,"batch":true,
    "postURL":"https://c.example/p"},"dashboard":null})");
  expectPass(R"("event":{"category":7,"type":2,"payload":{"secret":1,"n":1.0}},"expect":{"httpPost":
    {"outcome":"held","address":"https://c.example/p","record":{"n":1,"secret":null,"_method":7}}})");
}

TEST_F(TestCommand, TellsWhatIsOtherwiseAndEndsWithOne) {
  EXPECT_EQ(failureOf(R"("expect":{"httpPost":{"state":"disabled","entry":1}})"),
            "httpPost.state: expected disabled, is sending\n"
            "       httpPost.entry: expected 1, is 0");
  EXPECT_EQ(failureOf(R"("expect":{"httpPost2":{"state":"sending"}})"),
            "httpPost2: there is no such backend");
  EXPECT_EQ(failureOf(R"("expect":{"httpPost":null})"),
            "httpPost: expected no backend, is sending");
  EXPECT_EQ(failureOf(R"("event":{"category":7,"type":2,"payload":{"secret":1,"n":1}},
                         "expect":{"httpPost":{"record":{"secret":1,"n":"1"}}})"),
            "httpPost.record.secret: expected 1, is null\n"
            "       httpPost.record.n: expected 1, is 1");
  EXPECT_EQ(failureOf(R"("reason":"noBackendMade")"), "reason: expected noBackendMade, is null");
}

TEST_F(TestCommand, AnExpectationNamesOnlyWhatItChecks) {
  // The reason is the event's where the outcome is expected alone: a batch of none is full at once.
  const std::string full = R"("event":{"category":0,"type":2},"expect":{"httpPost":)";
  expectPass(full + R"({"outcome":"dropped","reason":"batchFull"}})");
  expectPass(full + R"({"state":"sending","reason":"reporting","outcome":"dropped"}})");
  expectPass(full + R"({"record":null}})");
}

TEST_F(TestCommand, ASessionWithoutBackendsIsTestedByItsReason) {
  const ToolResult result = run(R"([{"name":"seed","clientType":3,"reason":"unknownClientType"},
    {"name":"section","clientType":6,"facts":{"environment":"development"},
     "expect":{"httpPost":{"state":"sending"}}}])");
  EXPECT_EQ(result.output,
            "ok     seed\n"
            "FAILED section\n"
            "       httpPost: there is no such backend (noSectionForEnvironment)\n"
            "1 passed, 1 failed\n");
}

TEST_F(TestCommand, PrintsJSONForPrograms) {
  const std::string tests = "[" + one(R"("expect":{"httpPost":{"entry":0}})", "good") + "," +
                            one(R"("expect":{"httpPost":{"entry":3}})", "bad") + "]";
  const ToolResult result = run(tests, {"--json"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(
      parseJSON(result.output).value(),
      Value(Dictionary{
          {"tests", Array{Dictionary{{"name", "good"}, {"passed", true}, {"failures", Array()}},
                          Dictionary{{"name", "bad"},
                                     {"passed", false},
                                     {"failures", Array{"httpPost.entry: expected 3, is 0"}}}}},
          {"passed", 1},
          {"failed", 1}}));
}

TEST_F(TestCommand, WritesAReportForBuildServers) {
  const std::string report = _folder.path("report.xml");
  const std::string tests = "[" + one(R"("expect":{"httpPost":{"entry":0}})", "good") + "," +
                            one(R"("expect":{"httpPost":{"entry":3,"state":"held"}})", "a<b&c") +
                            "]";
  const ToolResult result = run(tests, {"--junit", report});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.output, EndsWith("1 passed, 1 failed\n"));
  const std::string file = _folder.path("tests.json");
  EXPECT_EQ(contentOf(report),
            fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<testsuites>\n"
                        "  <testsuite name=\"{0}\" tests=\"2\" failures=\"1\">\n"
                        "    <testcase classname=\"{0}\" name=\"good\"/>\n"
                        "    <testcase classname=\"{0}\" name=\"a&lt;b&amp;c\">\n"
                        "      <failure message=\"httpPost.entry: expected 3, is 0\">"
                        "httpPost.entry: expected 3, is 0&#10;"
                        "httpPost.state: expected held, is sending</failure>\n"
                        "    </testcase>\n"
                        "  </testsuite>\n"
                        "</testsuites>\n",
                        file));
  const std::string key = _folder.write("key.pem", "-----BEGIN ENCRYPTED PRIVATE KEY-----\n");
  EXPECT_EQ(run(tests, {"--junit", key}).status, 1);
  EXPECT_EQ(contentOf(key), "-----BEGIN ENCRYPTED PRIVATE KEY-----\n");
}

TEST_F(TestCommand, TheExamplesOfTheDocumentsHoldForTheExampleOfAStorebag) {
  const std::string source = CORVID_SOURCE_FOLDER;
  for (const char* const page : {"/README.md", "/docs/publishing.md"}) {
    const std::string text = contentOf(source + page);
    const std::string beginning = "```json\n";
    const std::size_t at = text.find(beginning + "[{\"name\"");
    ASSERT_NE(at, text.npos) << page;
    const std::size_t begin = at + beginning.size();
    const std::string tests =
        _folder.write("tests.json", text.substr(begin, text.find("```", begin) - begin));
    const std::string told =
        printedBy({"test", source + "/packaging/examples/storebag.plist", tests});
    EXPECT_THAT(told, EndsWith(" passed, 0 failed\n"));
    EXPECT_THAT(told, HasSubstr("ok     nobody reports without consent\n"));
  }
}

TEST_F(TestCommand, WhatCannotBeMeantIsWrongUsage) {
  expectWrong("{}", "tests are an array of objects");
  expectWrong("[1]", "test 1 is no object");
  expectWrong("[{}]", "test 1: \"name\" must be a text");
  expectWrong("[" + one(R"("expect":{})") + "]", "test 1 (\"one\"): it expects nothing");
  expectWrong("[" + one(R"("expect":{"httpPost":{}})") + "]",
              "test 1 (\"one\"): \"httpPost\" expects nothing");
  expectWrong("[" + one(R"("expects":{})") + "]",
              "test 1 (\"one\"): unknown key of a test \"expects\": did you mean \"expect\"?");
  expectWrong("[" + one(R"("expect":{"httpPots":null})") + "]",
              "test 1 (\"one\"): unknown backend \"httpPots\": did you mean \"httpPost\"?");
  expectWrong("[" + one(R"("expect":{"httpPost":{"stat":"held"}})") + "]",
              "test 1 (\"one\"): unknown expectation \"stat\": did you mean \"state\"?");
  expectWrong("[" + one(R"("expect":{"httpPost":{"state":"sendin"}})") + "]",
              "test 1 (\"one\"): unknown state \"sendin\": did you mean \"sending\"?");
  expectWrong("[" + one(R"("expect":{"httpPost":{"reason":"noConsnt"}})") + "]",
              "test 1 (\"one\"): unknown reason \"noConsnt\": did you mean \"noConsent\"?");
  expectWrong("[" + one(R"("expect":{"httpPost":{"outcome":"held"}})") + "]",
              "test 1 (\"one\"): \"outcome\" is of an event, and the test has none");
  expectWrong(R"([{"name":"n","clientType":6,"facts":{"contry":"DE"}}])",
              "test 1 (\"n\"): unknown fact \"contry\": did you mean \"country\"?");
  expectFailure({"test", _file, _folder.path("none")},
                _folder.path("none") + ": No such file or directory");
}

}  // namespace
}  // namespace corvid
