/*
 * Checks the logging configuration from the outside: each test writes a logging.conf, applies it,
 * logs through the usual macros and reads the resulting files back. Covered are the text format,
 * the JSON format with awkward bytes, the rotation of files by size, and the errors for malformed
 * values. The configuration is shared by the whole process, so the fixture has to restore it after
 * each test. File contents are read only after a flush, since lines may still be buffered before
 * it.
 */
#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "base/utf8.hpp"

namespace fs = std::filesystem;
using namespace ocpp_cs;

namespace {

// Each test writes its own logging.conf into a folder of its own; the loggers get the built-in
// configuration back afterwards, as every other test expects it.
class LoggingConf : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter separates the tests within one process and the process id separates test
    // programs running at the same time, so no two share a folder.
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("ocpp_logging_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Must come before the folder is removed: it writes its logging.conf there, and it moves the
    // loggers off the files in that folder.
    configure_with("level = INFO\nsink = stderr\npattern = %Y-%m-%d %H:%M:%S,%e %^%l%$ [%n] %v\n");
    std::error_code ec;
    // The overload with an error code does not throw, so a failed clean-up does not fail the test.
    fs::remove_all(dir_, ec);
  }

  void configure_with(const std::string& keys) {
    // The stream is a temporary that is flushed and closed at the end of this statement, so
    // configure reads the complete file.
    std::ofstream(dir_ / "logging.conf") << "[logging]\n" << keys;
    log::configure(dir_ / "logging.conf", "INFO");
  }

  std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    // Splits at every newline byte, so a line break that reached the file unescaped would show up
    // as an extra line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path dir_;
};

const std::regex kTime(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})");

TEST_F(LoggingConf, TextLinesKeepTheirFormat) {
  configure_with("level = INFO\nsink = file:" + (dir_ / "text.log").string() +
                 "\npattern = %Y-%m-%d %H:%M:%S,%e %l [%n] %v\n");
  auto& lg = log::get("test.text");
  LOG_WARNING(lg, "careful with %s", "\"this\"");
  lg.flush();
  const auto lines = lines_of(dir_ / "text.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} warning \[test\.text\] careful with "this")")))
      << lines[0];
}

// Every message gives one line that is valid UTF-8 and valid JSON with exactly the four keys,
// whatever bytes it holds.
TEST_F(LoggingConf, JsonLinesAreOneValidObjectEach) {
  configure_with("level = INFO\nsink = file:" + (dir_ / "json.log").string() + "\nformat = json\n" +
                 "pattern = %v\n");  // the pattern is for the text format only
  struct Case {
    spdlog::level::level_enum level;
    std::string message;
    std::string expected;  // the message as the JSON reader gives it back
  };
  // In the third message the bytes ff and fe each become one replacement character (ef bf bd),
  // while the cut-off sequence e2 82 becomes a single one for both bytes. Control characters,
  // quotes and backslashes must come back unchanged after parsing, and so must valid multi-byte
  // text.
  const std::vector<Case> cases{
      {spdlog::level::info, "plain text", "plain text"},
      {spdlog::level::warn, "say \"hi\"\nto C:\\path\tnow\x01\x1f\x7f", "say \"hi\"\nto C:\\path\tnow\x01\x1f\x7f"},
      {spdlog::level::err, "bad \xff\xfe end \xe2\x82", "bad \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD"},
      {spdlog::level::info, "\xE2\x82\xAC 12,50 \xF0\x9F\x94\x8C", "\xE2\x82\xAC 12,50 \xF0\x9F\x94\x8C"},
  };
  // The quote in the logger's name checks that the name is escaped like the message.
  auto& lg = log::get("test.json\"name");
  // The message goes in as an argument of "%s", so its own characters are not taken as a format.
  for (const auto& c : cases) OCS_LOG(lg, c.level, "%s", c.message);
  lg.flush();

  const auto lines = lines_of(dir_ / "json.log");
  // Asserted before the loop, because lines[i] is paired with cases[i] by position; the quoted
  // line break in the second message must not add a line.
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(utf8::is_valid(lines[i]));
    boost::system::error_code ec;
    const auto value = boost::json::parse(lines[i], ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto& obj = value.as_object();
    EXPECT_EQ(obj.size(), 4u);
    EXPECT_TRUE(std::regex_match(std::string(obj.at("time").as_string()), kTime));
    EXPECT_EQ(obj.at("level").as_string(), spdlog::level::to_string_view(cases[i].level).data());
    EXPECT_EQ(obj.at("logger").as_string(), "test.json\"name");
    EXPECT_EQ(obj.at("message").as_string(), cases[i].expected);
  }
}

TEST_F(LoggingConf, RotatingSinkKeepsTheGivenNumberOfFiles) {
  const auto log_file = dir_ / "service.log";
  // At most 1000 bytes a file and two old files beside the current one.
  configure_with("level = INFO\nsink = rotating:" + log_file.string() + ":1000:2\n");
  auto& lg = log::get("test.rotating");
  const std::string filler(80, 'x');
  // Three rotations need about 40 lines; the bound leaves room, the extra lines would reach a
  // third old file if the count were not kept.
  int written = 0;
  // The second old file appears only once a rotation has pushed the first one on, so its existence
  // ends the loop; 400 stops it if rotation never happens.
  for (; written < 400 && !fs::exists(dir_ / "service.2.log"); ++written) LOG_INFO(lg, "line %d %s", written, filler);
  ASSERT_TRUE(fs::exists(dir_ / "service.1.log")) << written << " lines written";
  ASSERT_TRUE(fs::exists(dir_ / "service.2.log")) << written << " lines written";
  // Each line takes at least 88 bytes with its newline, so 1000 bytes hold at most 11 of them.
  // Forty lines therefore force at least three more rotations, enough to produce service.3.log if
  // old files were not dropped.
  for (int i = 0; i < 40; ++i) LOG_INFO(lg, "more %d %s", i, filler);
  lg.flush();
  EXPECT_FALSE(fs::exists(dir_ / "service.3.log"));
  for (const char* name : {"service.log", "service.1.log", "service.2.log"})
    EXPECT_LE(fs::file_size(dir_ / name), 1000u) << name;
}

TEST_F(LoggingConf, MalformedValuesAreConfigErrors) {
  const std::string path = (dir_ / "r.log").string();
  struct Case {
    std::string line;
    std::string reason;
  };
  // Each reason is only a part of the expected message. The rotating cases cover missing parts, an
  // empty path, and sizes and counts that are empty, zero, negative, not numeric or too large. In
  // the folder case the text itself is well formed, and the error comes from a path that cannot be
  // opened as a file.
  const std::vector<Case> cases{
      {"sink = rotating:", "expected rotating:<path>:<bytes>:<files>"},
      {"sink = rotating:" + path, "expected rotating:<path>:<bytes>:<files>"},
      {"sink = rotating:" + path + ":1000", "expected rotating:<path>:<bytes>:<files>"},
      {"sink = rotating::1000:2", "no path given"},
      {"sink = rotating:" + path + ":abc:2", "the size 'abc' is not a whole number of bytes above 0"},
      {"sink = rotating:" + path + ":0:2", "the size '0' is not"},
      {"sink = rotating:" + path + "::2", "the size '' is not"},
      {"sink = rotating:" + path + ":-5:2", "the size '-5' is not"},
      {"sink = rotating:" + path + ":10k:2", "the size '10k' is not"},
      {"sink = rotating:" + path + ":99999999999999999999999:2", "the size '99999999999999999999999' is not"},
      {"sink = rotating:" + path + ":1000:0", "the file count '0' is not a whole number from 1 to 200000"},
      {"sink = rotating:" + path + ":1000:", "the file count '' is not"},
      {"sink = rotating:" + path + ":1000:200001", "the file count '200001' is not"},
      {"sink = rotating:" + dir_.string() + ":1000:2", "sink 'rotating:" + dir_.string() + ":1000:2': "},  // a folder
      {"format = yaml", "unknown format 'yaml'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      // A valid sink follows the malformed line, so the error must come from that line and not
      // from a configuration without any sink.
      configure_with("level = INFO\n" + c.line + "\nsink = stderr\n");
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const log::ConfigError& e) {
      const std::string what = e.what();
      // rfind with position 0 matches only at the start: the message must begin with the path of
      // the configuration file.
      EXPECT_EQ(what.rfind((dir_ / "logging.conf").string() + ": ", 0), 0u) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
}

}  // namespace
