#pragma once
// Where this build put the service's program, and where the tree keeps the fuzz corpora. They live
// in one generated source of the build, so the test programs' own compilations name no path of
// the tree and a clone anywhere gets them from the compiler cache.
namespace test_paths {
const char* service_binary();
const char* fuzz_dir();
const char* quirks_dir();  // the charger traces of tests/quirks
}  // namespace test_paths
