#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "quorvin/common/errors.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/new_file.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

using testing::file_mode;
using testing::slurp;
using testing::TempDir;

TEST(WriteFileAtomic, ReplacesWithTheRequestedMode) {
  TempDir dir;
  const auto path = dir / "secret";
  write_file_atomic(path, "one", 0600);
  write_file_atomic(path, "two", 0600);
  EXPECT_EQ(slurp(path), "two");
  write_file_atomic(dir / "plain", "x", 0644);
  EXPECT_EQ(slurp(dir / "plain"), "x");
  if (testing::has_posix_modes()) {  // the Windows access lists are checked in test_windows
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_EQ(file_mode(dir / "plain"), 0644u);
  }
}

TEST(WriteFileAtomic, FailureAtAnyStepKeepsTheOldFileAndLeavesNoTemporary) {
  for (const char* step : {"write", "sync", "rename"}) {
    TempDir dir;
    const auto path = dir / "config.json";
    write_file_atomic(path, "old", 0600);
    set_file_fault_hook_for_testing([&](std::string_view at, const std::filesystem::path&) {
      if (at == step) throw FileSystemError("injected", 5);
    });
    EXPECT_THROW(write_file_atomic(path, "new", 0600), FileSystemError) << step;
    set_file_fault_hook_for_testing(nullptr);
    EXPECT_EQ(slurp(path), "old") << step;
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      ++entries;
    }
    EXPECT_EQ(entries, 1u) << step;
  }
}

TEST(WriteFileAtomic, MissingFolderIsAFileSystemError) {
  TempDir dir;
  EXPECT_THROW(write_file_atomic(dir / "absent" / "file", "x"), FileSystemError);
}

TEST(MakeDirs, CreatesParentsWithTheRequestedMode) {
  TempDir dir;
  make_dirs(dir / "a" / "b", 0700);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b"));
  if (testing::has_posix_modes()) {
    EXPECT_EQ(file_mode(dir / "a" / "b"), 0700u);
  }
  make_dirs(dir / "a" / "b", 0700);  // existing is fine
  testing::spit(dir / "f", "x");
  EXPECT_THROW(make_dirs(dir / "f"), FileSystemError);
}

TEST(NewFile, WritesOnlyAFileItCreated) {
  TempDir dir;
  {
    NewFile file(dir / "new");
    file.write("abc");
    file.write(std::string(70000, 'x'));
    file.flush_and_close();
  }
  EXPECT_EQ(slurp(dir / "new"), "abc" + std::string(70000, 'x'));

  // A name that exists is never opened: not a file, nor a link, dangling or not.
  std::vector<std::string> taken = {"new"};
  const bool posix = testing::has_posix_modes();
  if (posix) {
    EXPECT_EQ(file_mode(dir / "new"), 0600u);
    std::filesystem::create_symlink(dir / "absent", dir / "dangling");
    std::filesystem::create_symlink(dir / "new", dir / "link");
    taken.insert(taken.end(), {"dangling", "link"});
  }
  for (const std::string& name : taken) {
    try {
      NewFile file(dir / name);
      ADD_FAILURE() << name << " opened";
    } catch (const FileSystemError& error) {
      EXPECT_EQ(error.error_number(), posix ? EEXIST : 80 /* ERROR_FILE_EXISTS */) << name;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
  EXPECT_EQ(slurp(dir / "new"), "abc" + std::string(70000, 'x'));
}

TEST(RenameDurably, ReplacesTheTargetOrFailsWithTheFileSystemError) {
  TempDir dir;
  std::filesystem::create_directories(dir / "b");
  testing::spit(dir / "a", "new");
  testing::spit(dir / "b" / "a", "old");
  rename_durably(dir / "a", dir / "b" / "a");
  EXPECT_EQ(slurp(dir / "b" / "a"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  EXPECT_THROW(rename_durably(dir / "a", dir / "b" / "a"), FileSystemError);
}

TEST(ReadFile, MissingFileHasItsOwnKind) {
  TempDir dir;
  EXPECT_THROW(read_file(dir / "none"), FileNotFoundError);
}

}  // namespace
}  // namespace quorvin
