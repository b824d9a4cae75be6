// The committed fuzz corpora replayed through the harnesses in this build's sanitizers: every seed,
// and every input that once broke a property, keeps every property. (fuzz/findings/ holds inputs
// of faults not mended yet; it is not replayed.)
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "harnesses/harnesses.hpp"
#include "support/build_paths.hpp"

namespace ocpp_fuzz {
void PrintTo(const Harness& h, std::ostream* os) { *os << h.name; }
}  // namespace ocpp_fuzz

namespace {

namespace fs = std::filesystem;

struct Violation : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void throw_violation(const std::string& what) { throw Violation(what); }

class Replay : public ::testing::TestWithParam<ocpp_fuzz::Harness> {};

TEST_P(Replay, CorpusKeepsEveryProperty) {
  ocpp_fuzz::set_violation_handler(throw_violation);
  const fs::path dir = fs::path(test_paths::fuzz_dir()) / "corpus" / GetParam().name;
  std::vector<fs::path> files;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no corpus in " << dir;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      GetParam().run(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    } catch (const std::exception& e) {
      ADD_FAILURE() << f.filename().string() << ": " << e.what();
    }
  }
  ocpp_fuzz::set_violation_handler(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Harnesses, Replay,
                         ::testing::ValuesIn(ocpp_fuzz::all_harnesses().begin(), ocpp_fuzz::all_harnesses().end()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
