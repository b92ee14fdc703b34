// Checks that only a Windows build can make: arguments through CreateProcessW, host facts from
// the registry and the memory calls, CR LF configuration files, access lists of secret files,
// the data folder from PROGRAMDATA, Windows file names, and the executable swap.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <utility>

#include "quorvin/common/errors.hpp"
#include "quorvin/config/config.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/host/discovery.hpp"
#include "quorvin/host/system_info.hpp"
#include "quorvin/os/executable.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/platform.hpp"
#include "quorvin/os/process.hpp"
#include "quorvin/update/swap.hpp"
#include "quorvin/update/updater.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using test_support::slurp;
using test_support::spit;
using test_support::TempDataDir;
using test_support::TempDir;

std::string utf8(const std::wstring& text) {
  const std::u8string bytes = fs::path(text).u8string();
  return std::string(bytes.begin(), bytes.end());
}

std::wstring variable(const wchar_t* name) {
  std::wstring buffer(32768, L'\0');
  const DWORD size = ::GetEnvironmentVariableW(name, buffer.data(), 32768);
  buffer.resize(size < 32768 ? size : 0);
  return buffer;
}

// Sets an environment variable for this process and the programs it starts; restores it after.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedVariable() { set(old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // _putenv_s keeps the C runtime's copy (std::getenv) and the process's block in step; an
  // empty value removes the variable.
  void set(const std::optional<std::string>& value) {
    ::_putenv_s(name_.c_str(), value ? value->c_str() : "");
  }
  std::string name_;
  std::optional<std::string> old_;
};

// The folder of this test program, where the build puts echo_args.exe as well.
fs::path program_folder() {
  std::wstring buffer(32768, L'\0');
  const DWORD size = ::GetModuleFileNameW(nullptr, buffer.data(), 32768);
  buffer.resize(size);
  return fs::path(buffer).parent_path();
}

fs::path echo_program() { return program_folder() / "echo_args.exe"; }

struct Echoed {
  std::vector<std::string> crt;      // as the C runtime split the command line
  std::vector<std::string> shell32;  // as CommandLineToArgvW did
};

Echoed parse_echo(const std::string& text) {
  const Json document = parse_json(text);
  return {document.at("crt").get<std::vector<std::string>>(),
          document.at("shell32").get<std::vector<std::string>>()};
}

Echoed echo(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {utf8(echo_program().wstring())};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.capture_output = true;
  options.timeout = std::chrono::seconds(60);
  const ProcessResult result = run_process(argv, options);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return parse_echo(result.output);
}

// ---- The process runner -----------------------------------------------------------------------

TEST(ProcessRunner, EveryArgumentReachesTheProgramUnchanged) {
  const std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      "tab\there",
      "say \"hi\"",
      "\"",
      "\\",
      "trailing\\",
      "C:\\Program Files\\Orlimo\\",
      "C:\\Program Files\\Orlimo\\\\",
      "\\\\server\\share\\dir",
      "back\\\"quote",
      "ends with quote\"",
      "\\\\\"",
      "  padded  ",
      "Caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80",
      "%PATH%",
      "a&b|c<d>e^f",
  };
  const Echoed got = echo(args);
  EXPECT_EQ(got.crt, args);
  EXPECT_EQ(got.shell32, args);
}

TEST(ProcessRunner, ScImagePathArrivesAsOneArgument) {
  // The command line that creates the service when NSSM is absent; echo_args stands in for sc.
  const std::vector<std::string> args = {
      "create",       "orlimo-quorvin",
      "binPath=",     "\"C:\\Program Files\\Orlimo Quorvin\\quorvin.exe\" run",
      "start=",       "auto",
      "DisplayName=", "Orlimo Quorvin Agent"};
  const Echoed got = echo(args);
  EXPECT_EQ(got.crt, args);
  ASSERT_EQ(got.shell32.size(), 8u);
  EXPECT_EQ(got.shell32[3], "\"C:\\Program Files\\Orlimo Quorvin\\quorvin.exe\" run");
}

TEST(ProcessRunner, ExitStatusTimeOutAndMissingProgram) {
  const std::string program = utf8(echo_program().wstring());
  {
    ScopedVariable status("ECHO_ARGS_EXIT", "7");
    EXPECT_EQ(run_process({program}).exit_code, 7);
  }
  {
    ScopedVariable sleep("ECHO_ARGS_SLEEP_MS", "60000");
    ProcessOptions options;
    options.timeout = std::chrono::milliseconds(500);
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult result = run_process({program}, options);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
  EXPECT_THROW(run_process({"quorvin-no-such-tool"}), FileNotFoundError);
  TempDir dir;
  EXPECT_THROW(run_process({utf8((dir.path() / "absent.exe").wstring())}), FileNotFoundError);
}

// A folder holding copies of echo_args under tool names, put first on PATH.
class ToolsOnPath : public ::testing::Test {
 protected:
  ToolsOnPath() {
    const std::wstring old = variable(L"PATH");
    old_path_ = old;
    ::SetEnvironmentVariableW(L"PATH", (dir.path().wstring() + L";" + old).c_str());
  }
  ~ToolsOnPath() override { ::SetEnvironmentVariableW(L"PATH", old_path_.c_str()); }

  void add_tool(const std::string& name) {
    fs::copy_file(echo_program(), dir.path() / name, fs::copy_options::overwrite_existing);
  }

  TempDir dir;
  fs::path record = dir.path() / "args.json";

 private:
  std::wstring old_path_;
};

TEST_F(ToolsOnPath, FindProgramTakesExeAndNeverABatchFile) {
  add_tool("quorvin-tool.exe");
  spit(dir.path() / "quorvin-batch.bat", "@echo off\r\n");
  const auto found = find_program("quorvin-tool");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename(), "quorvin-tool.exe");
  EXPECT_TRUE(find_program("QUORVIN-TOOL.EXE"));
  EXPECT_FALSE(find_program("quorvin-batch"));
  EXPECT_FALSE(find_program("quorvin-batch.bat"));
}

TEST_F(ToolsOnPath, PingGetsTheWindowsArguments) {
  add_tool("ping.exe");
  ScopedVariable file("ECHO_ARGS_FILE", utf8(record.wstring()));
  EXPECT_TRUE(_ping("192.0.2.7", 3));
  const std::vector<std::string> expected = {"-n", "1", "-w", "3000", "192.0.2.7"};
  EXPECT_EQ(parse_echo(slurp(record)).crt, expected);

  ScopedVariable status("ECHO_ARGS_EXIT", "1");
  EXPECT_FALSE(_ping("192.0.2.8"));
  EXPECT_EQ(parse_echo(slurp(record)).crt,
            (std::vector<std::string>{"-n", "1", "-w", "1000", "192.0.2.8"}));
}

// ---- Host facts ------------------------------------------------------------------------------

TEST(HostFacts, RamAndCpuComeFromTheMemoryCallAndTheRegistry) {
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  ASSERT_TRUE(::GlobalMemoryStatusEx(&memory));
  EXPECT_GT(get_ram_mb(), 0);
  EXPECT_EQ(get_ram_mb(), static_cast<std::int64_t>(memory.ullTotalPhys / (1024 * 1024)));

  wchar_t name[512] = {};
  DWORD bytes = sizeof name;
  ASSERT_EQ(
      ::RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                     L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, name, &bytes),
      ERROR_SUCCESS);
  std::string expected = utf8(name);
  expected.erase(0, expected.find_first_not_of(" \t"));
  expected.erase(expected.find_last_not_of(" \t") + 1);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(get_cpu_model(), expected);
}

TEST(SystemFacts, DataFolderAndLineEndsOfAWindowsHost) {
  const char* program_data = std::getenv("PROGRAMDATA");
  ASSERT_NE(program_data, nullptr);
  EXPECT_EQ(native_data_dir(), std::filesystem::path(program_data) / "Orlimo" / "Quorvin");
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a\nb\n", "a\r\nb\r\n"},
      {"\n", "\r\n"},
      {"kept\r\nas is\r\n", "kept\r\nas is\r\n"},
      {"mixed\r\nand\n", "mixed\r\nand\r\n"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(native_line_ends(text), expected) << text;
}

TEST(HostFacts, InventoryOfAWindowsHost) {
  EXPECT_EQ(platform_id(), "win32");
  EXPECT_EQ(get_platform(), "win32");
  EXPECT_EQ(get_os_version().rfind("Windows ", 0), 0u) << get_os_version();
  EXPECT_FALSE(get_hostname().empty());
  EXPECT_GT(get_disk_gb(), 0);
  const Json info = collect_system_info();
  std::vector<std::string> keys;
  for (const auto& item : info.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "platform", "os_version", "cpu_model",
                                            "ram_mb", "disk_gb", "ip_addresses", "mac_address"}));
  EXPECT_EQ(info["mac_address"].get<std::string>().size(), 17u);
  const Json metrics = collect_metrics();
  EXPECT_EQ(metrics.size(), 5u);
  EXPECT_GT(metrics["memory_used_mb"].get<double>(), 0);
}

// ---- Configuration and data folder -----------------------------------------------------------

TEST(WindowsConfig, WrittenWithCrLfAndReadBack) {
  TempDataDir data;
  QuorvinConfig config;
  config.company_name = "Caf\xc3\xa9";
  config.pending_update = Json::object({{"version", "0.3.0"},
                                        {"artifact_path", "C:\\ProgramData\\x\\q.exe"},
                                        {"staged_at", "2026-01-02T03:04:05Z"}});
  config.save();
  const std::string text = slurp(config_file());
  EXPECT_EQ(text.rfind("{\r\n  \"device_id\": \"\",\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("\r\n    \"artifact_path\": \"C:\\\\ProgramData\\\\x\\\\q.exe\",\r\n"),
            std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 3), "\r\n}");
  size_t bare = 0;
  for (size_t i = 0; i < text.size(); ++i)
    bare += text[i] == '\n' && (i == 0 || text[i - 1] != '\r');
  EXPECT_EQ(bare, 0u);

  const QuorvinConfig back = QuorvinConfig::load();
  EXPECT_EQ(back.company_name, config.company_name);
  EXPECT_EQ(back.pending_update, config.pending_update);
  EXPECT_EQ(back.to_file_text(), text);
}

TEST(WindowsConfig, DataFolderFromProgramDataOrItsDefault) {
  {
    ScopedVariable program_data("PROGRAMDATA", "D:\\Shared Data");
    set_data_dir_for_testing({});
    EXPECT_EQ(data_dir(), fs::path("D:\\Shared Data\\Orlimo\\Quorvin"));
    EXPECT_EQ(config_file(), fs::path("D:\\Shared Data\\Orlimo\\Quorvin\\config.json"));
    EXPECT_EQ(device_id_file(), fs::path("D:\\Shared Data\\Orlimo\\Quorvin\\device_id"));
  }
  {
    ScopedVariable program_data("PROGRAMDATA", std::nullopt);
    set_data_dir_for_testing({});
    EXPECT_EQ(config_file().wstring(), L"C:\\ProgramData\\Orlimo\\Quorvin\\config.json");
  }
  set_data_dir_for_testing({});
}

// The agent built beside these tests.
fs::path quorvin_exe() { return program_folder().parent_path() / "src" / "quorvin.exe"; }

// Runs the built `quorvin run` with `startup` and the creation `flags`, as a service wrapper
// would start it, and gives its exit status once it has ended (within a minute, else it is
// ended and the test fails).
DWORD run_quorvin_started_with(STARTUPINFOW startup, DWORD flags) {
  const fs::path quorvin = quorvin_exe();
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::wstring command_line = L"\"" + quorvin.wstring() + L"\" run";
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                        nullptr, &startup, &process)) {
    ADD_FAILURE() << "cannot start " << quorvin << ": " << ::GetLastError();
    return ~DWORD{0};
  }
  const DWORD waited = ::WaitForSingleObject(process.hProcess, 60000);
  DWORD status = 0;
  ::GetExitCodeProcess(process.hProcess, &status);
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 1);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  EXPECT_EQ(waited, WAIT_OBJECT_0) << "quorvin run did not end within a minute";
  return status;
}

// `quorvin run` logs to the data folder's file when nothing reads its standard error: started
// detached without standard handles, as a supervisor that discards them would. With its
// standard error read (a pipe here) it writes there and makes no file. A configuration that
// cannot be read ends each run at once, after the choice of log and before any network use.
TEST(AgentLog, TheFileWhenNothingReadsTheStandardError) {
  TempDir dir;
  ScopedVariable program_data("PROGRAMDATA", utf8(dir.path().wstring()));
  const fs::path data = dir.path() / "Orlimo" / "Quorvin";
  const fs::path log = data / "logs" / "quorvin.log";
  spit(data / "config.json", "{ not JSON");
  const fs::path quorvin = quorvin_exe();
  ASSERT_TRUE(fs::exists(quorvin)) << quorvin;

  ProcessOptions options;
  options.capture_output = true;
  options.timeout = std::chrono::seconds(60);
  const ProcessResult read = run_process({utf8(quorvin.wstring()), "run"}, options);
  EXPECT_EQ(read.exit_code, 1) << read.output;
  EXPECT_NE(read.output.find("cannot load"), std::string::npos) << read.output;
  EXPECT_FALSE(fs::exists(log));

  STARTUPINFOW startup{};
  startup.dwFlags = STARTF_USESTDHANDLES;  // all three null: no standard handles at all
  EXPECT_EQ(run_quorvin_started_with(startup, DETACHED_PROCESS), 1u);
  EXPECT_TRUE(fs::exists(log));
}

// As NSSM runs it: a console of its own, in a window station without a display (a service's),
// where nobody sees what it writes: `quorvin run` logs to the file. The same console in this
// process's own window station, which has a display, gets the log.
TEST(AgentLog, TheFileWhenItsConsoleIsInAWindowStationWithoutADisplay) {
  // A window station made here has no display (WSF_VISIBLE is not set), like a service's.
  HWINSTA station = ::CreateWindowStationW(L"quorvin-test-station", 0, WINSTA_ALL_ACCESS, nullptr);
  ASSERT_NE(station, nullptr) << ::GetLastError();
  USEROBJECTFLAGS flags{};
  ASSERT_TRUE(::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr));
  ASSERT_EQ(flags.dwFlags & WSF_VISIBLE, 0u);
  HWINSTA own = ::GetProcessWindowStation();
  ASSERT_TRUE(::SetProcessWindowStation(station));
  HDESK desktop = ::CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  ::SetProcessWindowStation(own);
  ASSERT_NE(desktop, nullptr) << ::GetLastError();

  // Whether a run in `desktop_name` (this process's own when empty) made the log file.
  const auto made_log_file = [&](std::wstring desktop_name) {
    TempDir dir;
    ScopedVariable program_data("PROGRAMDATA", utf8(dir.path().wstring()));
    spit(dir.path() / "Orlimo" / "Quorvin" / "config.json", "{ not JSON");
    STARTUPINFOW startup{};
    if (!desktop_name.empty()) startup.lpDesktop = desktop_name.data();
    EXPECT_EQ(run_quorvin_started_with(startup, CREATE_NEW_CONSOLE), 1u);
    return fs::exists(dir.path() / "Orlimo" / "Quorvin" / "logs" / "quorvin.log");
  };
  EXPECT_TRUE(made_log_file(L"quorvin-test-station\\Default"));
  EXPECT_FALSE(made_log_file(L""));
  ::CloseDesktop(desktop);
  ::CloseWindowStation(station);
}

// ---- Access to secret files ------------------------------------------------------------------

std::wstring current_user_sid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
  std::wstring sid = text ? text : L"";
  ::LocalFree(text);
  return sid;
}

struct Access {
  bool is_protected = false;            // nothing inherited from the folder
  std::set<std::wstring> allowed;       // SIDs with an allowing entry
  std::set<std::wstring> full_control;  // of those, the ones with full control
  bool other_entries = false;           // any entry that does not allow
};

Access access_of(const fs::path& path) {
  Access access;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error =
      ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
  if (error != ERROR_SUCCESS) return access;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  access.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      access.other_entries = true;
      continue;
    }
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    wchar_t* text = nullptr;
    ::ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), &text);
    const std::wstring sid = text ? text : L"";
    ::LocalFree(text);
    access.allowed.insert(sid);
    if ((allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS) access.full_control.insert(sid);
  }
  ::LocalFree(descriptor);
  return access;
}

// Wine answers access-list queries from the Unix mode bits and keeps no access list of its own
// on files, so what a file's list holds can only be checked on Windows itself.
bool keeps_access_lists() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr;
}

void expect_private(const fs::path& path) {
  if (!keeps_access_lists()) return;
  const Access access = access_of(path);
  const std::set<std::wstring> owners = {current_user_sid(), L"S-1-5-32-544"};
  EXPECT_TRUE(access.is_protected) << path;
  EXPECT_EQ(access.allowed, owners) << path;
  EXPECT_EQ(access.full_control, owners) << path;
  EXPECT_FALSE(access.other_entries) << path;
}

TEST(SecretFiles, ConfigIsLimitedToTheAgentsAccountAndAdministrators) {
  TempDataDir data;
  QuorvinConfig config;
  config.install_key = "secret-install-key";
  config.ensure_device_id();  // saves both files
  expect_private(config_file());
  // Saving again replaces the file with one just as private.
  config.save();
  expect_private(config_file());
  EXPECT_EQ(slurp(device_id_file()), config.device_id);
  if (!keeps_access_lists()) GTEST_SKIP() << "Wine keeps no access lists on files";
  // The device id is no secret: it keeps the folder's inherited rules.
  EXPECT_FALSE(access_of(device_id_file()).is_protected);
}

TEST(SecretFiles, KeyFileWrittenPrivateAndSetModeRestrictsAnExistingFile) {
  TempDir dir;
  const fs::path key = dir / "client.key";
  write_file_atomic(key, "-----BEGIN PRIVATE KEY-----\r\n", 0600);
  expect_private(key);
  EXPECT_EQ(slurp(key), "-----BEGIN PRIVATE KEY-----\r\n");

  const fs::path later = dir / "later.key";
  spit(later, "x");
  set_mode(later, 0600);
  expect_private(later);
  set_mode(dir / "later.key", 0644);  // no owner-only mode: nothing changes
  expect_private(later);
  EXPECT_THROW(set_mode(dir / "absent.key", 0600), FileSystemError);
  if (!keeps_access_lists()) GTEST_SKIP() << "Wine keeps no access lists on files";
}

// The data folder's own list: SYSTEM, the administrators and (when it is another account) the
// agent's, each with full control handed down to everything below.
void expect_data_root_list(const fs::path& path) {
  if (!keeps_access_lists()) return;
  const Access access = access_of(path);
  std::set<std::wstring> accounts = {L"S-1-5-18", L"S-1-5-32-544", current_user_sid()};
  EXPECT_TRUE(access.is_protected) << path;
  EXPECT_EQ(access.allowed, accounts) << path;
  EXPECT_EQ(access.full_control, accounts) << path;
  EXPECT_FALSE(access.other_entries) << path;
}

// Gives the ordinary users full control of `path` on top of what it inherits.
void open_to_users(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;OICI;FA;;;BU)", SDDL_REVISION_1, &descriptor, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  std::wstring name = path.wstring();
  EXPECT_EQ(
      ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr),
      static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(descriptor);
}

// Wine checks the calls and the answers the agent acts on; the lists read back only on Windows.
TEST(DataFolder, CreatedProtectedAndMendedAtStartWhenUsersCanWrite) {
  TempDataDir data;
  make_data_dir();
  expect_data_root_list(data_dir());
  make_dirs(data_dir() / "updates" / "downloads");
  if (keeps_access_lists()) {
    EXPECT_TRUE(check_data_folders(false).updates_usable());
    EXPECT_FALSE(access_of(data_dir() / "updates" / "downloads").is_protected);
  }

  open_to_users(data_dir());
  open_to_users(data_dir() / "updates" / "downloads");
  if (keeps_access_lists()) {
    const DataFolderCheck found = check_data_folders(false);
    EXPECT_FALSE(found.updates_usable());
    EXPECT_EQ(found.unsafe.size(), 3u);  // updates takes the users' entry from the data folder
  }
  const DataFolderCheck mended = check_data_folders(true);
  EXPECT_TRUE(mended.updates_usable()) << (mended.unsafe.empty() ? "" : mended.unsafe[0]);
  expect_data_root_list(data_dir());
  if (!keeps_access_lists()) GTEST_SKIP() << "Wine keeps no access lists on folders";
  EXPECT_EQ(mended.repaired.size(), 2u);
  EXPECT_TRUE(check_data_folders(false).updates_usable());
  const Access below = access_of(data_dir() / "updates" / "downloads");
  EXPECT_EQ(below.allowed.count(L"S-1-5-32-545"), 0u);  // no Users entry left
}

// A data folder made with its missing parents: only the folder asked for gets the protected
// list; the parents made on its way take their own parent's rules. A file in its place is
// refused, as by make_dirs.
TEST(DataFolder, OnlyTheFolderAskedForGetsItsOwnListNotTheParentsMadeOnTheWay) {
  TempDir dir;
  const fs::path root = dir / "above" / "next" / "Quorvin";
  make_agent_folder(root, FolderRole::data_root);
  EXPECT_TRUE(fs::is_directory(root));
  expect_data_root_list(root);
  make_agent_folder(root, FolderRole::data_root);  // there already: left as it is
  spit(dir / "file", "x");
  EXPECT_THROW(make_agent_folder(dir / "file", FolderRole::data_root), FileSystemError);
  EXPECT_THROW(make_agent_folder(dir / "file" / "below", FolderRole::data_root), FileSystemError);
  if (!keeps_access_lists()) GTEST_SKIP() << "Wine keeps no access lists on folders";
  EXPECT_FALSE(access_of(dir / "above").is_protected);
  EXPECT_FALSE(access_of(dir / "above" / "next").is_protected);
}

TEST(SecretFiles, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path key = dir / "client.key";
  write_file_atomic(key, "old", 0600);
  for (const char* step : {"write", "sync", "rename"}) {
    set_file_fault_hook_for_testing([&](std::string_view at, const fs::path&) {
      if (at == step) throw FileSystemError("injected", 5);
    });
    EXPECT_THROW(write_file_atomic(key, "new", 0600), FileSystemError) << step;
    set_file_fault_hook_for_testing(nullptr);
    EXPECT_EQ(slurp(key), "old") << step;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << step;
  }
  // A target opened without sharing cannot be replaced: the failure names it.
  HANDLE held = ::CreateFileW(key.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  try {
    write_file_atomic(key, "new", 0600);
    ADD_FAILURE() << "replaced a file that is held open";
  } catch (const FileSystemError& error) {
    EXPECT_NE(std::string(error.what()).find("client.key"), std::string::npos) << error.what();
  }
  ::CloseHandle(held);
  EXPECT_EQ(slurp(key), "old");
  EXPECT_THROW(read_file(dir / "absent"), FileNotFoundError);
  EXPECT_THROW(write_file_atomic(dir / "absent" / "f", "x"), FileSystemError);
}

// ---- Updates ---------------------------------------------------------------------------------

TEST(WindowsUpdates, PlatformKeyAndRefusedFileNames) {
  EXPECT_EQ(current_platform_key(), "windows");
  EXPECT_EQ(current_platform_key(true), "windows");
  EXPECT_EQ(Updater("0.2.1", "https://h/q", "stable", true, "C:\\stage").platform_key(), "windows");
  for (const char* url : {"https://h/a\\b", "https://h/c:b", "https://h/C:", "https://h/x\\",
                          "https://h/quorvin.exe:stream"}) {
    EXPECT_THROW(artifact_file_name(url), UpdaterError) << url;
  }
  EXPECT_EQ(artifact_file_name("https://h/dl/quorvin-windows-0.3.0.exe"),
            "quorvin-windows-0.3.0.exe");
}

TEST(WindowsUpdates, SwapMovesTheRunningExecutableAside) {
  TempDir dir;
  const fs::path install = dir / "bin" / "quorvin.exe";
  const fs::path backup = dir / "bin" / "quorvin.exe.bak";
  const fs::path staged = dir / "updates" / "pending" / "quorvin-windows.exe";
  fs::create_directories(install.parent_path());
  fs::copy_file(echo_program(), install);
  spit(backup, "stale backup");
  spit(staged, "new build");

  // The executable is running while it is swapped, as the agent's own file is.
  const fs::path started = dir / "started.json";
  {
    ScopedVariable file("ECHO_ARGS_FILE", utf8(started.wstring()));
    ScopedVariable sleep("ECHO_ARGS_SLEEP_MS", "3000");
    start_process({utf8(install.wstring())});
  }
  for (int i = 0; i < 300 && !fs::exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(fs::exists(started));

  const std::string old_build = slurp(install);
  swap_binary(staged, install);
  EXPECT_EQ(slurp(install), "new build");
  EXPECT_EQ(slurp(backup), old_build);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_THROW(swap_binary(staged, install), FileNotFoundError);

  const std::string own = get_executable_path();
  EXPECT_EQ(fs::path(own).filename(), "test_windows.exe");
  EXPECT_TRUE(fs::path(own).is_absolute());
}

}  // namespace
}  // namespace quorvin
