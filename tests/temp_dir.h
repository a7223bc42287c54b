/*
 * Gives a running test a folder of its own, named after the process and the test, emptied on
 * construction and removed on destruction; two helpers write and read whole files byte for byte.
 */
#pragma once
// A private folder for one test, removed afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace painel::testing {

class TempDir {
 public:
  TempDir() {
    // This is null outside a running test, so a TempDir has to be created in a test's body or
    // fixture.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "-" + test->name();
    std::replace(name.begin(), name.end(), '/', '_');  // parameterized tests carry '/' in their names
    path_ = std::filesystem::path(::testing::TempDir()) / ("painel-" + std::to_string(::getpid()) + "-" + name);
    // A crashed run may have left files under the same name.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void WriteText(const std::filesystem::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

inline std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace painel::testing
