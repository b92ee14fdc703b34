/*
 * Checks the file helpers against a real file system: atomic replacement, creation of folders and
 * new files, durable rename, reading, and the judging and mending of folder permissions. Tests
 * work in temporary folders and look at the result on disk, not only at what a call returns.
 * Failures are expected as exceptions of the FileSystemError kind, and a failed write has to leave
 * the old state in place. The folder checks go from a single folder to the whole data folder,
 * where a problem found may or may not stop updates. Those need POSIX modes and links and are left
 * out on Windows.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "quorvin/common/errors.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/new_file.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

using test_support::file_mode;
using test_support::slurp;
using test_support::TempDir;

TEST(WriteFileAtomic, ReplacesWithTheRequestedMode) {
  TempDir dir;
  const auto path = dir / "secret";
  write_file_atomic(path, "one", 0600);
  // The second write goes over an existing file, so the mode checked below is that of the
  // replacement and not only of a first creation.
  write_file_atomic(path, "two", 0600);
  EXPECT_EQ(slurp(path), "two");
  write_file_atomic(dir / "plain", "x", 0644);
  EXPECT_EQ(slurp(dir / "plain"), "x");
  if (test_support::has_posix_modes()) {  // the Windows access lists are checked in test_windows
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_EQ(file_mode(dir / "plain"), 0644u);
  }
}

// Makes the write fail at one named step per round through the fault hook. In each case the caller
// must get the exception, the old content must still be there, and no temporary file may be left
// beside it.
TEST(WriteFileAtomic, FailureAtAnyStepKeepsTheOldFileAndLeavesNoTemporary) {
  for (const char* step : {"write", "sync", "rename"}) {
    TempDir dir;
    const auto path = dir / "config.json";
    write_file_atomic(path, "old", 0600);
    // Installed only after "old" is written, as the hook would make that write fail too.
    set_file_fault_hook_for_testing([&](std::string_view at, const std::filesystem::path&) {
      if (at == step) throw FileSystemError("injected", 5);
    });
    EXPECT_THROW(write_file_atomic(path, "new", 0600), FileSystemError) << step;
    // The hook refers to this round's `step`, so it must be removed before the round ends; the
    // next round's first write would otherwise still call it. EXPECT_THROW lets the test go on to
    // this line even when the check fails.
    set_file_fault_hook_for_testing(nullptr);
    EXPECT_EQ(slurp(path), "old") << step;
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      ++entries;
    }
    // The one entry is config.json itself; a temporary left behind would make it two.
    EXPECT_EQ(entries, 1u) << step;
  }
}

// The missing parent folder is not created on the way; the caller has to make it first.
TEST(WriteFileAtomic, MissingFolderIsAFileSystemError) {
  TempDir dir;
  EXPECT_THROW(write_file_atomic(dir / "absent" / "file", "x"), FileSystemError);
}

TEST(MakeDirs, CreatesParentsWithTheRequestedMode) {
  TempDir dir;
  make_dirs(dir / "a" / "b", 0700);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b"));
  if (test_support::has_posix_modes()) {
    EXPECT_EQ(file_mode(dir / "a" / "b"), 0700u);
  }
  make_dirs(dir / "a" / "b", 0700);  // existing is fine
  test_support::spit(dir / "f", "x");
  // A path taken by a regular file is an error, unlike a folder that already exists.
  EXPECT_THROW(make_dirs(dir / "f"), FileSystemError);
}

// First writes a file in two pieces and reads it back whole, then tries to create over names
// already taken and checks that nothing behind them has changed.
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
  const bool posix = test_support::has_posix_modes();
  if (posix) {
    EXPECT_EQ(file_mode(dir / "new"), 0600u);
    // Opening this name for creation and following the link would make the file "absent"; the
    // check after the loop shows that it did not appear.
    std::filesystem::create_symlink(dir / "absent", dir / "dangling");
    std::filesystem::create_symlink(dir / "new", dir / "link");
    taken.insert(taken.end(), {"dangling", "link"});
  }
  for (const std::string& name : taken) {
    try {
      // The refusal comes from the constructor, before any write could touch what is there.
      NewFile file(dir / name);
      ADD_FAILURE() << name << " opened";
    } catch (const FileSystemError& error) {
      EXPECT_EQ(error.error_number(), posix ? EEXIST : 80 /* ERROR_FILE_EXISTS */) << name;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
  // "new" was tried by its own name and, on POSIX, through a link; its full content shows that
  // neither attempt truncated it.
  EXPECT_EQ(slurp(dir / "new"), "abc" + std::string(70000, 'x'));
}

TEST(RenameDurably, ReplacesTheTargetOrFailsWithTheFileSystemError) {
  TempDir dir;
  std::filesystem::create_directories(dir / "b");
  test_support::spit(dir / "a", "new");
  test_support::spit(dir / "b" / "a", "old");
  rename_durably(dir / "a", dir / "b" / "a");
  EXPECT_EQ(slurp(dir / "b" / "a"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  // The first rename moved the source away, so the same call now has nothing to move and must
  // throw.
  EXPECT_THROW(rename_durably(dir / "a", dir / "b" / "a"), FileSystemError);
}

// A type of its own lets a caller tell a file that is absent from one that cannot be read.
TEST(ReadFile, MissingFileHasItsOwnKind) {
  TempDir dir;
  EXPECT_THROW(read_file(dir / "none"), FileNotFoundError);
}

#ifndef _WIN32  // the Windows access lists are checked in test_windows

namespace fs = std::filesystem;

// Only write permission for group and others, the bits 0022, counts against a folder. Mending
// clears just those: 0775 becomes 0755, 02770 becomes 02750 and 01777 becomes 01755, with the
// sticky and setgid bits kept. Without `repair` 0777 is reported as unsafe and stays as it is.
TEST(SecureAgentFolder, ModesOthersCanWriteAreMendedOnlyWhenAskedAndOnlyThoseBits) {
  struct Case {
    unsigned mode;
    bool repair;
    bool safe;
    bool repaired;
    unsigned after;
  };
  const Case cases[] = {
      {0700, true, true, false, 0700},   {0755, false, true, false, 0755},
      {0775, true, true, true, 0755},    {0757, true, true, true, 0755},
      {01777, true, true, true, 01755},  {02770, true, true, true, 02750},
      {0777, false, false, false, 0777},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directory(dir / "f");
    // Set in a separate step because the umask would take bits away from the mode at creation.
    fs::permissions(dir / "f", static_cast<fs::perms>(c.mode));
    const FolderSafety found = secure_agent_folder(dir / "f", FolderRole::below_root, c.repair);
    // The mode is printed in decimal, so a failure for 0775 reads "mode 509".
    const std::string label = "mode " + std::to_string(c.mode) + (c.repair ? " repair" : "");
    EXPECT_EQ(found.safe, c.safe) << label;
    EXPECT_EQ(found.repaired, c.repaired) << label;
    // The problem is described whenever one of the 0022 bits was set, even if it has been mended
    // and the folder now counts as safe.
    EXPECT_EQ(found.problem.empty(), c.mode == (c.mode & ~0022u)) << label << found.problem;
    EXPECT_EQ(file_mode(dir / "f") & 07777, c.after) << label;
  }
}

TEST(SecureAgentFolder, AFolderOfAnotherUserIsUnsafeAndLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  // With 0755 there are no bits to complain about, so the owner alone makes the folder unsafe.
  // With 0777 there would be something to mend, yet the mode must stay although repair is asked
  // for.
  for (const unsigned mode : {0777u, 0755u}) {
    TempDir dir;
    fs::create_directory(dir / "f");
    fs::permissions(dir / "f", static_cast<fs::perms>(mode));
    ASSERT_EQ(::chown((dir / "f").c_str(), 65534, 65534), 0);
    const FolderSafety found = secure_agent_folder(dir / "f", FolderRole::data_root, true);
    EXPECT_FALSE(found.safe) << mode;
    EXPECT_FALSE(found.repaired) << mode;
    EXPECT_NE(found.problem.find("belongs to user 65534"), std::string::npos) << found.problem;
    EXPECT_EQ(file_mode(dir / "f") & 07777, mode);
  }
}

TEST(SecureAgentFolder, LinksBelowTheDataFolderAndNonFoldersAreUnsafeAbsenceIsNot) {
  TempDir dir;
  fs::create_directory(dir / "real");
  // A mode without fault, so that a refusal below can only come from the link.
  fs::permissions(dir / "real", static_cast<fs::perms>(0700));
  fs::create_directory_symlink(dir / "real", dir / "link");
  test_support::spit(dir / "file", "x");
  const FolderSafety below = secure_agent_folder(dir / "link", FolderRole::below_root, true);
  EXPECT_FALSE(below.safe);
  EXPECT_NE(below.problem.find("symbolic link"), std::string::npos) << below.problem;
  // The data folder itself may be a link the administrator made.
  EXPECT_TRUE(secure_agent_folder(dir / "link", FolderRole::data_root, true).safe);
  const FolderSafety file = secure_agent_folder(dir / "file", FolderRole::below_root, true);
  EXPECT_FALSE(file.safe);
  EXPECT_NE(file.problem.find("not a folder"), std::string::npos) << file.problem;
  // A folder not yet made has nothing wrong with it, so it is safe and has no problem text.
  const FolderSafety absent = secure_agent_folder(dir / "none", FolderRole::below_root, true);
  EXPECT_TRUE(absent.safe);
  EXPECT_TRUE(absent.problem.empty());
}

// Goes through three states of the data folder: one folder too open and only checked, the same
// folder mended, and one replaced by a link, which mending does not cure.
TEST(CheckDataFolders, MendsWhatItOwnsAndRefusesUpdatesWhenAnyFolderStaysUnsafe) {
  test_support::TempDataDir data;
  const fs::path updates = data.path() / "updates";
  make_data_dir();
  make_dirs(updates / "downloads");
  make_dirs(updates / "pending");
  // Puts the top folder in order, so that "downloads" is the only one to mend and the count of one
  // below holds.
  fs::permissions(data.path(), static_cast<fs::perms>(0700));
  fs::permissions(updates / "downloads", static_cast<fs::perms>(0777));
  DataFolderCheck check = check_data_folders(false);
  EXPECT_FALSE(check.updates_usable());
  EXPECT_EQ(file_mode(updates / "downloads") & 0777, 0777u);  // a check alone changes nothing

  check = check_data_folders(true);
  EXPECT_TRUE(check.updates_usable());
  ASSERT_EQ(check.repaired.size(), 1u);
  EXPECT_NE(check.repaired[0].find("downloads"), std::string::npos) << check.repaired[0];
  EXPECT_EQ(file_mode(updates / "downloads") & 0777, 0755u);
  // A second run finds nothing left to do, so mending does not report the same folder again.
  EXPECT_TRUE(check_data_folders(true).repaired.empty());

  // remove() takes away only an empty folder, which "pending" still is here; the link then goes in
  // its place under the same name.
  fs::remove(updates / "pending");
  fs::create_directory_symlink("/tmp", updates / "pending");
  check = check_data_folders(true);
  EXPECT_FALSE(check.updates_usable());
  ASSERT_EQ(check.unsafe.size(), 1u);
  EXPECT_NE(check.unsafe[0].find("pending"), std::string::npos) << check.unsafe[0];
}

// The outbox gets the same check and the same mending as the update folders. The difference is in
// the outcome: when it stays unsafe it is listed, but updates_usable() remains true.
TEST(CheckDataFolders, TheOutboxIsMendedOrReportedWithoutRefusingUpdates) {
  test_support::TempDataDir data;
  const fs::path outbox = data.path() / "outbox";
  make_data_dir();
  fs::permissions(data.path(), static_cast<fs::perms>(0700));
  make_dirs(outbox);
  fs::permissions(outbox, static_cast<fs::perms>(0777));
  DataFolderCheck check = check_data_folders(true);
  ASSERT_EQ(check.repaired.size(), 1u);
  EXPECT_NE(check.repaired[0].find("outbox"), std::string::npos) << check.repaired[0];
  EXPECT_EQ(file_mode(outbox) & 0777, 0755u);

  fs::remove(outbox);
  fs::create_directory_symlink("/tmp", outbox);
  check = check_data_folders(true);
  ASSERT_EQ(check.unsafe.size(), 1u);
  EXPECT_NE(check.unsafe[0].find("outbox"), std::string::npos) << check.unsafe[0];
  // Messages kept for the broker have nothing to do with what the update runs.
  EXPECT_TRUE(check.updates_usable());
}

#endif

}  // namespace
}  // namespace quorvin
