// The machine fingerprint: what counts as another machine, the record, and each system's
// sources (the Linux files under a test root, macOS through a stand-in ioreg, the Windows
// firmware table's parser).
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>

#include <filesystem>

#include "quorvin/common/errors.hpp"
#include "quorvin/identity/fingerprint.hpp"
#include "quorvin/identity/fingerprint_os.hpp"
#include "quorvin/os/platform.hpp"
#include "support/temp_dir.hpp"

namespace quorvin::identity {
namespace {

namespace fs = std::filesystem;
using quorvin::test_support::file_mode;
using quorvin::test_support::has_posix_modes;
using quorvin::test_support::spit;
using quorvin::test_support::TempDir;

// A component counts as changed only when both the record and the current reading hold it and the
// values differ. One that is missing on either side proves nothing, so an agent that loses root,
// or a newly readable source, does not look like another machine.
TEST(Fingerprint, OnlyAChangedComponentThatIsStillReadableCounts) {
  const Fingerprint recorded = {{"machine_id", "aaa"}, {"product_uuid", "bbb"}};
  struct Case {
    const char* name;
    Fingerprint current;
    const char* changed;  // nullptr: the same machine
  };
  const Case cases[] = {
      {"unchanged", recorded, nullptr},
      {"product uuid unreadable now (not root)", {{"machine_id", "aaa"}}, nullptr},
      {"nothing readable", {}, nullptr},
      {"a component that was not recorded appears",
       {{"machine_id", "aaa"}, {"product_uuid", "bbb"}, {"platform_uuid", "ccc"}},
       nullptr},
      {"machine id differs", {{"machine_id", "zzz"}, {"product_uuid", "bbb"}}, "machine_id"},
      {"firmware differs, machine id unreadable", {{"product_uuid", "yyy"}}, "product_uuid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto change = changed_component(recorded, c.current);
    if (c.changed == nullptr) {
      EXPECT_FALSE(change);
    } else {
      // ASSERT rather than EXPECT: the lines below dereference the result, so an empty one has to
      // end the test here.
      ASSERT_TRUE(change);
      EXPECT_EQ(change->component, c.changed);
      EXPECT_EQ(change->recorded, recorded.at(c.changed));
      EXPECT_EQ(change->current, c.current.at(c.changed));
    }
  }
  // Components come out in key order, joined by a comma and a space; an empty fingerprint still
  // gives readable text for a log line.
  EXPECT_EQ(describe(recorded), "machine_id=aaa, product_uuid=bbb");
  EXPECT_EQ(describe({}), "(nothing readable)");
}

TEST(Fingerprint, RecordRoundTripsWithAnOwnerOnlyFile) {
  TempDir dir;
  const fs::path file = dir / "machine_fingerprint.json";
  // No file yet is an ordinary state and gives an empty result, while a file that exists but
  // cannot be used throws (below). Callers can so tell "never recorded" from "damaged".
  EXPECT_FALSE(load_fingerprint(file));
  const Fingerprint fingerprint = {{"machine_id", "0123abcd"}, {"product_uuid", "4c4c-44"}};
  save_fingerprint(file, fingerprint);
  EXPECT_EQ(load_fingerprint(file), fingerprint);
  if (has_posix_modes()) {
    EXPECT_EQ(file_mode(file), 0600u);
  }
  spit(file, "{not json");
  EXPECT_THROW(load_fingerprint(file), ValueError);
  // Well-formed JSON, but an array: parsing alone is not enough, the record must also have the
  // right shape.
  spit(file, "[1]");
  EXPECT_THROW(load_fingerprint(file), ValueError);
}

// Points the Linux sources at a temporary root for one test. The override outlives any single
// object, so the destructor clears it even when the test returns early; its body runs before the
// member root is destroyed, so the override never names a deleted folder.
struct RootSeam {
  TempDir root;
  RootSeam() { set_fingerprint_root_for_testing(root.path()); }
  ~RootSeam() { set_fingerprint_root_for_testing({}); }
};

TEST(Fingerprint, LinuxReadsMachineIdAndProductUuidWhereReadable) {
  RootSeam seam;
  fs::create_directories(seam.root / "etc");
  fs::create_directories(seam.root / "sys/class/dmi/id");
  // Mixed case with a newline here, and leading spaces in the next file: values are trimmed and
  // lower-cased, so a difference in formatting alone is not a changed machine.
  spit(seam.root / "etc/machine-id", "0123456789ABCDEF0123456789abcdef\n");
  spit(seam.root / "sys/class/dmi/id/product_uuid", "  4C4C4544-0042-3510-8052-B4C04F4A3732\n");
  EXPECT_EQ(fingerprint_os::native_components(),
            (Fingerprint{{"machine_id", "0123456789abcdef0123456789abcdef"},
                         {"product_uuid", "4c4c4544-0042-3510-8052-b4c04f4a3732"}}));
  // Unreadable (as for an agent that is not root) and empty files are left out.
  fs::permissions(seam.root / "sys/class/dmi/id/product_uuid", fs::perms::none);
  // Only white space, which trims to nothing; the component is dropped instead of being recorded
  // as an empty value.
  spit(seam.root / "etc/machine-id", "\n");
  const Fingerprint now = fingerprint_os::native_components();
  EXPECT_EQ(now.count("machine_id"), 0u);
  // Root can read a file whatever its mode, so the check means something only for other users.
  if (geteuid() != 0) {
    EXPECT_EQ(now.count("product_uuid"), 0u);
  }
}

TEST(Fingerprint, MacOsTakesThePlatformUuidFromIoreg) {
  const std::string output =
      "+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000244>\n"
      "    {\n"
      "      \"IOPlatformSerialNumber\" = \"C02XYZ\"\n"
      "      \"IOPlatformUUID\" = \"564D1F7C-9A2B-4C3D-8E5F-0123456789AB\"\n"
      "    }\n";
  EXPECT_EQ(platform_uuid_from_ioreg(output), "564d1f7c-9a2b-4c3d-8e5f-0123456789ab");
  EXPECT_FALSE(platform_uuid_from_ioreg("\"IOPlatformSerialNumber\" = \"C02XYZ\"\n"));
  // The value must stand on the same line as its key; a quoted string on the next line is not
  // taken.
  EXPECT_FALSE(platform_uuid_from_ioreg("\"IOPlatformUUID\" = \n\"x\"\n"));

  // Through the process runner, with a stand-in ioreg first on PATH.
  TempDir bin;
  // The script exits with 3 unless its arguments are exactly these, so a change to the command
  // line fails the test too.
  spit(bin / "ioreg",
       "#!/bin/sh\n[ \"$*\" = \"-rd1 -c IOPlatformExpertDevice\" ] || exit 3\n"
       "printf '%s\\n' '  \"IOPlatformUUID\" = \"AAAABBBB-0000-1111-2222-333344445555\"'\n");
  fs::permissions(bin / "ioreg", fs::perms(0755));
  // Copied into a string at once, since the setenv below may invalidate the pointer getenv
  // returned.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
  set_platform_for_testing("darwin");
  const Fingerprint darwin = machine_fingerprint();
  // A failing ioreg must give an empty fingerprint, not an exception.
  spit(bin / "ioreg", "#!/bin/sh\nexit 1\n");
  const Fingerprint failed = machine_fingerprint();
  set_platform_for_testing(std::nullopt);
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(darwin, (Fingerprint{{"platform_uuid", "aaaabbbb-0000-1111-2222-333344445555"}}));
  EXPECT_TRUE(failed.empty());
}

// A raw SMBIOS table as Windows returns it: header, a BIOS structure (type 0) with strings,
// the system structure (type 1), the end marker.
std::string smbios_table(const std::string& uuid_bytes) {
  // Eight header bytes come before the first structure.
  std::string table(8, '\0');
  // The explicit length keeps the zero bytes, which would otherwise end the literal early. The
  // second byte is the length of the structure's fixed part; its strings follow and end with a
  // double NUL.
  const std::string bios = std::string("\x00\x04\x00\x00", 4) + "Vendor" + '\0' + '\0';
  // The fixed part is 0x1b = 27 bytes: 4 of header, 4 string numbers, 16 of UUID at offset 8, and
  // 27 - 8 - 16 = 3 of filler.
  std::string system = std::string("\x01\x1b\x01\x00", 4) + std::string("\x01\x02\x03\x04", 4);
  system += uuid_bytes;
  system += std::string(0x1b - 8 - 16, '\x06');
  system += std::string("Maker\0Model\0\0", 13);
  const std::string end = std::string("\x7f\x04\x02\x00", 4) + '\0' + '\0';
  return table + bios + system + end;
}

TEST(Fingerprint, WindowsFirmwareUuidFromTheSmbiosTable) {
  // The first three UUID fields are stored little-endian: 44 45 4c 4c reads as 4c4c4544, 42 00 as
  // 0042 and 10 35 as 3510. The last eight bytes keep their order.
  const std::string bytes("\x44\x45\x4c\x4c\x42\x00\x10\x35\x80\x52\xb4\xc0\x4f\x4a\x37\x32", 16);
  EXPECT_EQ(fingerprint_os::firmware_uuid_from_smbios(smbios_table(bytes)),
            "4c4c4544-0042-3510-8052-b4c04f4a3732");
  // All zeros or all ones identify no machine; accepting them would give unrelated machines the
  // same UUID.
  EXPECT_FALSE(fingerprint_os::firmware_uuid_from_smbios(smbios_table(std::string(16, '\0'))));
  EXPECT_FALSE(fingerprint_os::firmware_uuid_from_smbios(smbios_table(std::string(16, '\xff'))));
  EXPECT_FALSE(fingerprint_os::firmware_uuid_from_smbios(std::string(8, '\0')));
  // The cut falls inside the UUID: 8 header bytes and 12 of the BIOS structure leave 10 of the
  // system structure, so only 2 UUID bytes remain of the 27 bytes it declares.
  EXPECT_FALSE(fingerprint_os::firmware_uuid_from_smbios(smbios_table(bytes).substr(0, 30)));
}

}  // namespace
}  // namespace quorvin::identity
