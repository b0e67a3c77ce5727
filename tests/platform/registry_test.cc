/*
 * Tests a registry layer that keeps Windows-style keys and values in a text file named by
 * TW_REGISTRY_FILE, driving it only through the Reg* calls, RegistryTransaction and the file
 * itself. The RegistryTest fixture gives each test a fresh folder and file and checks in TearDown
 * that every key handle opened was closed. Tests cover parsing hand-written files, the written
 * text format, type and encoding round trips, buffer-size rules, case folding, enumeration order,
 * deletion, handle lifetime, and replacement of the file by rename. Forked processes and a second
 * user check that concurrent writers and transactions lose nothing and that a file or lock another
 * user planted is refused.
 */
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/test_support.h"

namespace {

using namespace win;

// Sub key under HKEY_CURRENT_USER that holds the proxy values in the first two tests.
constexpr char kInternetSettings[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Every test gets its own registry file in a fresh folder.
class RegistryTest : public ::testing::Test {
 protected:
  // Points TW_REGISTRY_FILE at a file in the new folder, saving any earlier value for TearDown to
  // restore. The open-handle count is taken last, so handles the layer already held do not count
  // as leaks.
  void SetUp() override {
    dir_ = testsupport::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/registry.txt";
    const char* old = std::getenv("TW_REGISTRY_FILE");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    ::setenv("TW_REGISTRY_FILE", path_.c_str(), 1);
    handles_before_ = OpenRegistryKeyCount();
  }
  // The leak check runs before the variable is restored and the folder removed, while the test's
  // file is still the one in use.
  void TearDown() override {
    EXPECT_EQ(OpenRegistryKeyCount(), handles_before_) << "a key handle was left open";
    if (had_old_) {
      ::setenv("TW_REGISTRY_FILE", old_.c_str(), 1);
    } else {
      ::unsetenv("TW_REGISTRY_FILE");
    }
    testsupport::RunCommand("rm -rf '" + dir_ + "'");
  }

  // Uses EXPECT rather than ASSERT so it can return a value; on failure the test continues with a
  // null key.
  HKEY Create(HKEY root, const char* sub) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(root, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
  }
  // The size passed includes the terminating NUL, as the Win32 API expects for REG_SZ data.
  static void SetString(HKEY key, const char* name, const std::string& value, DWORD type = REG_SZ) {
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
  }
  // A REG_DWORD is always written as exactly 4 bytes; other sizes are refused, as
  // BufferSizesFollowTheHomePlatform shows.
  static void SetDword(HKEY key, const char* name, DWORD v) {
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
              ERROR_SUCCESS);
  }
  // Returns "<error N>" instead of failing so tests can compare error codes as strings. The size
  // returned includes the NUL, so one byte is dropped: "abc" comes back with size 4 and yields 3
  // characters, and size 0 yields an empty string.
  static std::string GetString(HKEY key, const char* name, DWORD* type = nullptr) {
    char buf[512];
    DWORD size = sizeof buf;
    DWORD t = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, &t, reinterpret_cast<BYTE*>(buf), &size);
    if (type != nullptr) *type = t;
    if (rc != ERROR_SUCCESS) return "<error " + std::to_string(rc) + ">";
    return std::string(buf, size > 0 ? size - 1 : 0);
  }
  // Makes the layer read the file again, as another process would see it.
  void ReadBackThroughCopy() {
    // After the variable is switched, every later read and write goes to copy.txt and no longer to
    // path_.
    std::string copy = dir_ + "/copy.txt";
    testsupport::RunCommand("cp '" + path_ + "' '" + copy + "'");
    ::setenv("TW_REGISTRY_FILE", copy.c_str(), 1);
  }
  // Lists the test folder without "." and ".." so tests can check that no temporary files were
  // left behind.
  std::vector<std::string> FilesInDir() {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    // An opendir failure makes the first test false, so the loop never runs and an empty list is
    // returned.
    while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    if (d != nullptr) ::closedir(d);
    return names;
  }

  // Fresh temporary folder for this test; removed with rm -rf in TearDown.
  std::string dir_;
  // Registry file the layer is pointed at, inside dir_.
  std::string path_;
  // Whether TW_REGISTRY_FILE was set before the test, so TearDown can restore it or unset it.
  bool had_old_ = false;
  std::string old_;
  // OpenRegistryKeyCount() at SetUp, compared again in TearDown.
  long handles_before_ = 0;
};

// The file has CRLF line endings and a ';' comment line, and is read without first being written
// by the layer.
TEST_F(RegistryTest, InternetSettingsReadFromAHandWrittenFile) {
  std::ofstream(path_)
      << "; proxy settings\r\n"
         "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\r\n"
         "\"ProxyEnable\"=dword:00000001\r\n"
         "\"ProxyServer\"=\"http=proxy.local:3128;https=proxy.local:3129\"\r\n"
         "\"ProxyOverride\"=\"*.internal;<local>\"\r\n";
  HKEY key = nullptr;
  // KEY_READ open of the section from the file; the path is given without the root name, which is
  // passed as HKEY_CURRENT_USER.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD enable = 0;
  DWORD size = sizeof enable;
  DWORD type = 0;
  ASSERT_EQ(
      RegQueryValueExA(key, "ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&enable), &size),
      ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(enable, 1u);
  EXPECT_EQ(GetString(key, "ProxyServer", &type), "http=proxy.local:3128;https=proxy.local:3129");
  EXPECT_EQ(type, REG_SZ);
  // Looked up in lower case to show value names match without regard to case.
  EXPECT_EQ(GetString(key, "proxyoverride"), "*.internal;<local>");
  // A value missing from the key gives error 2, ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(GetString(key, "AutoConfigURL"), "<error 2>");
  RegCloseKey(key);
}

// The written form uses LF line endings, a bracketed full key path, and dword data as eight hex
// digits.
TEST_F(RegistryTest, WrittenFileIsReadableText) {
  HKEY key = Create(HKEY_CURRENT_USER, kInternetSettings);
  SetDword(key, "ProxyEnable", 1);
  SetString(key, "ProxyServer", "proxy:8080");
  RegCloseKey(key);
  std::string text = testsupport::ReadFile(path_);
  EXPECT_NE(
      text.find("[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
                "Settings]\n\"ProxyEnable\"=dword:00000001\n\"ProxyServer\"=\"proxy:8080\"\n"),
      std::string::npos)
      << text;
}

// Every value is written, then read back from a copy, so the parser rebuilds them from the file
// text alone.
TEST_F(RegistryTest, EveryTypeRoundTripsThroughTheFile) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, "Software\\Tarnwick\\Types");
  SetDword(key, "Dword", 0xDEADBEEF);
  uint64_t q = 0x0123456789ABCDEFull;
  ASSERT_EQ(RegSetValueExA(key, "Qword", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&q), 8),
            ERROR_SUCCESS);
  SetString(key, "Path", "%HOME%\\bin", REG_EXPAND_SZ);
  const BYTE blob[] = {0, 1, 0xFF, 0x7F, '"', '\\', '\n'};
  ASSERT_EQ(RegSetValueExA(key, "Blob", 0, REG_BINARY, blob, sizeof blob), ERROR_SUCCESS);
  // A zero-length REG_BINARY with null data is accepted and reads back with size 0.
  ASSERT_EQ(RegSetValueExA(key, "Empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  // Two strings, each with its NUL, then the final empty string; sizeof minus one drops the
  // literal's own extra NUL, leaving 9 bytes.
  const char multi[] = "one\0two\0\0";
  ASSERT_EQ(RegSetValueExA(key, "Multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi),
                           sizeof multi - 1),
            ERROR_SUCCESS);
  // Names and strings with every character the format has to escape.
  SetString(key, "quote\" back\\slash\ttab", "line1\nline2\r\"q\"\\ \x01 end");
  // The empty name sets the key's default value; it is read back below by passing a null name.
  SetString(key, "", "default value");
  // UTF-16 only text: a lone surrogate and a character outside the BMP.
  const char16_t odd[] = {u'x', 0xD800, u'y', 0xD83D, 0xDE00, 0};
  ASSERT_EQ(RegSetValueExW(key, u"Wide", 0, REG_SZ, reinterpret_cast<const BYTE*>(odd), sizeof odd),
            ERROR_SUCCESS);
  // Data that is not what its type says is kept byte for byte.
  const BYTE odd_string[] = {'a', 0, 'b'};
  // Three bytes with no terminating NUL, and an odd length for wide text, still come back exactly.
  ASSERT_EQ(RegSetValueExW(key, u"OddSz", 0, REG_SZ, odd_string, sizeof odd_string), ERROR_SUCCESS);
  RegCloseKey(key);

  // Drops in-memory state by reading a copied file, so every check below goes through the parser.
  ReadBackThroughCopy();
  key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Tarnwick\\Types", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD type = 0;
  BYTE buf[256];
  DWORD size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(key, "Dword", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  uint32_t d;
  std::memcpy(&d, buf, 4);
  EXPECT_EQ(d, 0xDEADBEEFu);
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(key, "Qword", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_QWORD);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::memcmp(buf, &q, 8), 0);
  EXPECT_EQ(GetString(key, "Path", &type), "%HOME%\\bin");
  EXPECT_EQ(type, REG_EXPAND_SZ);
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(key, "Blob", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size),
            std::string(reinterpret_cast<const char*>(blob), sizeof blob));
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(key, "Empty", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(key, "Multi", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), std::string(multi, sizeof multi - 1));
  // Looked up in upper case, which must still match the escaped name written above.
  EXPECT_EQ(GetString(key, "QUOTE\" BACK\\SLASH\tTAB"), "line1\nline2\r\"q\"\\ \x01 end");
  EXPECT_EQ(GetString(key, nullptr), "default value");
  char16_t wide[16] = {};
  size = sizeof wide;
  // Queried in lower case through the wide API; the full 12 bytes, including the lone surrogate,
  // must match.
  ASSERT_EQ(RegQueryValueExW(key, u"wide", nullptr, &type, reinterpret_cast<BYTE*>(wide), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, sizeof odd);
  EXPECT_EQ(std::memcmp(wide, odd, sizeof odd), 0);
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExW(key, u"OddSz", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(buf, odd_string, 3), 0);
  RegCloseKey(key);
}

// Shows the A and W calls share one store: A strings are treated as UTF-8 and converted to and
// from UTF-16.
TEST_F(RegistryTest, WideAndAnsiFormsReadEachOther) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Tarnwick");
  SetString(key, "Name", "caf\xC3\xA9");  // UTF-8, the default ANSI code page
  char16_t wide[16] = {};
  DWORD size = sizeof wide;
  DWORD type = 0;
  ASSERT_EQ(RegQueryValueExW(key, u"Name", nullptr, &type, reinterpret_cast<BYTE*>(wide), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 10u);  // four characters and the NUL, two bytes each
  EXPECT_EQ(std::u16string(wide), u"caf\u00e9");
  const char16_t text[] = u"\u00fcber";
  ASSERT_EQ(
      RegSetValueExW(key, u"Wide", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
      ERROR_SUCCESS);
  // The wide REG_SZ comes back through the A call as UTF-8 bytes, split into two literals so "b"
  // is not read as a hex digit of the escape.
  EXPECT_EQ(GetString(key, "Wide"),
            "\xC3\xBC"
            "ber");
  RegCloseKey(key);
}

// "proxy.example:8080" is 18 characters, so the A size with its NUL is 19 bytes and the W size is
// 19 times 2, 38 bytes.
TEST_F(RegistryTest, BufferSizesFollowTheHomePlatform) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Tarnwick");
  SetString(key, "Server", "proxy.example:8080");
  DWORD size = 0;
  DWORD type = 0;
  // Null data with a size pointer reports the needed size and succeeds.
  ASSERT_EQ(RegQueryValueExA(key, "Server", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 19u);
  char small[4];
  size = sizeof small;
  // A 4-byte buffer is too small; the call fails with ERROR_MORE_DATA but still stores the needed
  // 19 in size.
  EXPECT_EQ(RegQueryValueExA(key, "Server", nullptr, &type, reinterpret_cast<BYTE*>(small), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 19u);
  size = 0;
  ASSERT_EQ(RegQueryValueExW(key, u"Server", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 38u);
  // A data buffer with no size pointer is refused rather than written blindly.
  EXPECT_EQ(
      RegQueryValueExA(key, "Server", nullptr, &type, reinterpret_cast<BYTE*>(small), nullptr),
      ERROR_INVALID_PARAMETER);
  DWORD three = 3;
  // REG_DWORD data must be 4 bytes; 3 is refused.
  EXPECT_EQ(RegSetValueExA(key, "Bad", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&three), 3),
            ERROR_INVALID_PARAMETER);
  RegCloseKey(key);
}

// Lookups fold case while enumeration returns the spelling first used when the key was created.
TEST_F(RegistryTest, KeysAndValuesCompareWithoutCaseAndKeepTheirSpelling) {
  HKEY key = Create(HKEY_CLASSES_ROOT, "Tarnwick.Cobalin\\CurVer");
  SetString(key, "", "Tarnwick.Cobalin.1");
  RegCloseKey(key);
  HKEY again = nullptr;
  DWORD disposition = 0;
  // The same path in other case opens the existing key, as the disposition shows.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "TARNWICK.COBALIN\\curver", 0, nullptr, 0, KEY_READ,
                            nullptr, &again, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(GetString(again, ""), "Tarnwick.Cobalin.1");
  RegCloseKey(again);

  HKEY root = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "tarnwick.cobalin", 0, KEY_READ, &root),
            ERROR_SUCCESS);
  char name[64];
  DWORD size = sizeof name;
  // The enumerated name keeps its original spelling; the size returned counts characters without
  // the NUL, so "CurVer" gives 6.
  ASSERT_EQ(RegEnumKeyExA(root, 0, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "CurVer");
  EXPECT_EQ(size, 6u);
  RegCloseKey(root);

  // Latin-1 letters fold too.
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\\xC3\xA9t\xC3\xA9");
  SetDword(k, "\xC3\x89T\xC3\x89", 7);
  RegCloseKey(k);
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\\xC3\x89T\xC3\x89", 0, KEY_READ, &k),
            ERROR_SUCCESS);
  DWORD v = 0;
  size = 4;
  EXPECT_EQ(RegQueryValueExA(k, "\xC3\xA9t\xC3\xA9", nullptr, nullptr, reinterpret_cast<BYTE*>(&v),
                             &size),
            ERROR_SUCCESS);
  EXPECT_EQ(v, 7u);
  RegCloseKey(k);
}

// Sub keys sort without regard to case, so "Alpha" comes before "beta" although 'A' and 'b' were
// created in another order.
TEST_F(RegistryTest, EnumerationIsSortedAndEnds) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Enum");
  for (const char* n : {"beta", "Alpha", "gamma"}) RegCloseKey(Create(key, n));
  SetDword(key, "b", 2);
  SetDword(key, "A", 1);
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[32];
    DWORD size = sizeof name;
    LONG rc = RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  char tiny[3];
  DWORD size = sizeof tiny;
  // "Alpha" plus its NUL needs 6 bytes; 3 gives ERROR_MORE_DATA.
  EXPECT_EQ(RegEnumKeyExA(key, 0, tiny, &size, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  char name[8];
  size = sizeof name;
  DWORD type = 0;
  DWORD value = 0;
  DWORD value_size = 4;
  // Values enumerate in the same case-blind order, so index 0 is "A".
  ASSERT_EQ(RegEnumValueA(key, 0, name, &size, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                          &value_size),
            ERROR_SUCCESS);
  EXPECT_STREQ(name, "A");
  EXPECT_EQ(value, 1u);
  size = sizeof name;
  // Only two values exist, so index 2 is past the end.
  EXPECT_EQ(RegEnumValueA(key, 2, name, &size, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);
}

// RegDeleteKey refuses a key with sub keys; RegDeleteTree removes the whole tree, and handles that
// pointed into it go stale.
TEST_F(RegistryTest, DeleteKeyRefusesSubkeysAndDeleteTreeTakesAll) {
  HKEY top = Create(HKEY_CLASSES_ROOT, "CLSID\\{11111111-2222-3333-4444-555555555555}");
  HKEY inproc = Create(top, "InprocServer32");
  SetString(inproc, "ThreadingModel", "Apartment");
  RegCloseKey(Create(top, "MiscStatus\\1"));
  EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "CLSID\\{11111111-2222-3333-4444-555555555555}"),
            ERROR_ACCESS_DENIED);
  // Deleting a leaf by a multi-part path works; a second delete finds nothing and gives
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegDeleteKeyA(top, "MiscStatus\\1"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(top, "MiscStatus\\1"), ERROR_FILE_NOT_FOUND);
  // Lower-case "clsid" still matches the key made as "CLSID".
  EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "clsid\\{11111111-2222-3333-4444-555555555555}"),
            ERROR_SUCCESS);
  // Handles to deleted keys fail instead of reaching a key made later at the same place.
  EXPECT_EQ(RegSetValueExA(inproc, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1),
            ERROR_KEY_DELETED);
  // Reads through the stale handle fail with the same ERROR_KEY_DELETED code, 1018.
  EXPECT_EQ(GetString(top, "ThreadingModel"), "<error 1018>");
  RegCloseKey(inproc);
  RegCloseKey(top);
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{11111111-2222-3333-4444-555555555555}", 0,
                          KEY_READ, &gone),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(gone, nullptr);
  HKEY clsid = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &clsid), ERROR_SUCCESS);
  RegCloseKey(clsid);
  // The deleted tree's text is gone from the file, not just hidden.
  EXPECT_EQ(testsupport::ReadFile(path_).find("1111"), std::string::npos);

  // With no sub key, only the contents go.
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\Clear");
  SetDword(k, "v", 1);
  RegCloseKey(Create(k, "child"));
  // A null sub key empties the key's own values and sub keys but keeps the key, so k stays usable.
  EXPECT_EQ(RegDeleteTreeA(k, nullptr), ERROR_SUCCESS);
  char name[16];
  DWORD size = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(k, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(GetString(k, "v"), "<error 2>");
  RegCloseKey(k);
  // An empty sub key means the root itself, which cannot be deleted.
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, ""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(HKEY_CURRENT_USER, "missing"), ERROR_FILE_NOT_FOUND);
}

// Each open yields a new handle value, so a closed handle can never come to name a key opened
// later.
TEST_F(RegistryTest, HandlesAreNeverReused) {
  std::vector<HKEY> seen;
  for (int i = 0; i < 50; ++i) {
    HKEY k = Create(HKEY_CURRENT_USER, "Software\\Handles");
    for (HKEY old : seen) ASSERT_NE(k, old);
    seen.push_back(k);
    ASSERT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  }
  // The first handle was closed in the loop; closing it again gives ERROR_INVALID_HANDLE.
  EXPECT_EQ(RegCloseKey(seen.front()), ERROR_INVALID_HANDLE);
  HKEY sub = nullptr;
  EXPECT_EQ(RegOpenKeyExA(seen.back(), "x", 0, KEY_READ, &sub), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);  // roots are never closed
}

// Paths with an empty part, a leading separator, or a 256-character part are refused.
TEST_F(RegistryTest, BadPathsAreRefused) {
  HKEY k = nullptr;
  // The C literal holds two backslashes in a row, which makes an empty part between "a" and "b".
  EXPECT_EQ(
      RegCreateKeyExA(HKEY_CURRENT_USER, "a\\\\b", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
      ERROR_INVALID_PARAMETER);
  EXPECT_EQ(
      RegCreateKeyExA(HKEY_CURRENT_USER, "\\a", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
      ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, std::string(256, 'k').c_str(), 0, nullptr, 0,
                            KEY_WRITE, nullptr, &k, nullptr),
            ERROR_INVALID_PARAMETER);
  // A null result pointer is refused before any lookup.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "x", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  // A trailing separator is allowed.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Trail\\", 0, nullptr, 0, KEY_WRITE,
                            nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

// Each bad line is skipped alone; the valid "good" line before them must still load.
TEST_F(RegistryTest, HostileFileLinesAreSkipped) {
  // The last section header has no closing bracket, so the "last" line after it has no valid key
  // to belong to.
  std::ofstream(path_) << "[HKEY_CURRENT_USER\\Software\\Ok]\n"
                          "\"good\"=dword:00000005\n"
                          "\"bad dword\"=dword:1234567890\n"
                          "\"unterminated=\"x\n"
                          "\"bad escape\"=\"\\q\"\n"
                          "\"bad hex\"=hex:0g,11\n"
                          "\"trailing\"=\"x\" junk\n"
                          "\"huge escape\"=\"\\u{110000}\"\n"
                          "\"bad utf8\"=\"\xC3\x28\"\n"
                          "no equals sign\n"
                          "[HKEY_NOWHERE\\x]\n"
                          "\"orphan\"=dword:00000001\n"
                          "[HKEY_CURRENT_USER\\Software\\Bad%zzName]\n"
                          "\"orphan2\"=dword:00000001\n"
                          "[HKEY_CURRENT_USER\\Software\\Ok\n"
                          "\"last\"=hex(7):61,00,00,00,00,00\n";
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Ok", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD v = 0;
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExA(key, "good", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(v, 5u);
  // None of these may have landed in Software\\Ok, including orphans under an unknown root or a
  // bad key name.
  for (const char* bad : {"bad dword", "unterminated=", "bad escape", "bad hex", "trailing",
                          "huge escape", "bad utf8", "orphan", "orphan2", "last"}) {
    // Null data and size pointers are allowed, which makes this a bare existence check.
    EXPECT_EQ(RegQueryValueExA(key, bad, nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND)
        << bad;
  }
  char name[32];
  size = sizeof name;
  // The bad section headers made no sub keys of Software\\Ok.
  EXPECT_EQ(RegEnumKeyExA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);
}

// The name holds the format's own bracket and percent characters, a control byte, spaces, and a
// multi-byte UTF-8 character.
TEST_F(RegistryTest, KeyNamesWithSpecialCharactersRoundTrip) {
  const std::string name = "we%ird]name\x01 [x] \xE2\x82\xAC";
  RegCloseKey(Create(HKEY_CURRENT_USER, ("Software\\" + name + "\\child").c_str()));
  ReadBackThroughCopy();
  HKEY k = nullptr;
  ASSERT_EQ(
      RegOpenKeyExA(HKEY_CURRENT_USER, ("Software\\" + name + "\\child").c_str(), 0, KEY_READ, &k),
      ERROR_SUCCESS);
  RegCloseKey(k);
}

// A changed inode after one write shows the file is replaced by a new one, not rewritten in place.
TEST_F(RegistryTest, WritesReplaceTheFileAtomically) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Atomic");
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  SetDword(key, "v", 1);
  struct stat after {};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "the file must be replaced, not rewritten in place";

  // A reader never sees a half-written file while values keep being written.
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Any read lacking the header line, the final newline, or the key's section counts as a torn
  // view.
  std::thread reader([&] {
    while (!done) {
      std::string text = testsupport::ReadFile(path_);
      if (text.rfind("; tarnwick registry\n", 0) != 0 || text.back() != '\n' ||
          text.find("[HKEY_CURRENT_USER\\Software\\Atomic]") == std::string::npos) {
        ++torn;
      }
    }
  });
  for (int i = 0; i < 200; ++i)
    SetString(key, ("value" + std::to_string(i)).c_str(), std::string(200, 'x'));
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  RegCloseKey(key);
  // Only the file and its lock may remain; any temporary file left by a write is reported.
  for (const std::string& f : FilesInDir()) {
    EXPECT_TRUE(f == "registry.txt" || f == "registry.txt.lock") << "left behind: " << f;
  }
}

// A write that cannot be saved must not stay in memory either.
TEST_F(RegistryTest, FailedWriteDropsTheChange) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Kept");
  RegCloseKey(key);
  // The file cannot be replaced when a folder stands in its place.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  HKEY k = nullptr;
  // Creating a key needs a save, which fails with the folder in place of the file; the error code
  // is not fixed, only that it is not success.
  EXPECT_NE(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Lost", 0, nullptr, 0, KEY_WRITE, nullptr,
                            &k, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(k, nullptr);
  // The failed creation left no trace that a later open could find.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Lost", 0, KEY_READ, &k),
            ERROR_FILE_NOT_FOUND);
  // The folder is removed only so the path is left free.
  ASSERT_EQ(::rmdir(path_.c_str()), 0);
}

// A handle opened before another writer replaced the file must read the new data, so the layer
// notices the replacement and reloads.
TEST_F(RegistryTest, ChangesOfAnotherWriterAreSeen) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Shared");
  SetDword(key, "v", 1);
  // Another process replaces the file.
  std::string tmp = path_ + ".other";
  std::ofstream(tmp) << "[HKEY_CURRENT_USER\\Software\\Shared]\n\"v\"=dword:00000002\n";
  ASSERT_EQ(::rename(tmp.c_str(), path_.c_str()), 0);
  DWORD v = 0;
  DWORD size = 4;
  ASSERT_EQ(RegQueryValueExA(key, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(v, 2u);
  RegCloseKey(key);
}

// After the fork, parent and child each write 40 distinct names; all 80 must be present, so
// neither writer's save overwrites the other's.
TEST_F(RegistryTest, WritersInTwoProcessesLoseNothing) {
  RegCloseKey(Create(HKEY_CURRENT_USER, "Software\\Race"));
  constexpr int kPerProcess = 40;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  const char* who = child == 0 ? "child" : "parent";
  for (int i = 0; i < kPerProcess; ++i) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Race", 0, KEY_WRITE, &k) != ERROR_SUCCESS)
      break;
    DWORD v = static_cast<DWORD>(i);
    RegSetValueExA(k, (std::string(who) + std::to_string(i)).c_str(), 0, REG_DWORD,
                   reinterpret_cast<const BYTE*>(&v), 4);
    RegCloseKey(k);
  }
  // The child leaves with _exit so it does not go on to run the test framework's teardown and
  // later tests.
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Race", 0, KEY_READ, &k), ERROR_SUCCESS);
  int count = 0;
  for (DWORD i = 0;; ++i) {
    char name[32];
    DWORD size = sizeof name;
    if (RegEnumValueA(k, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    ++count;
  }
  // 2 times 40 values, one per name written by each process.
  EXPECT_EQ(count, 2 * kPerProcess);
  RegCloseKey(k);
}

// Six processes remove and rewrite one tree at once, each in a transaction, while reading it.
TEST_F(RegistryTest, TransactionsInSixProcessesAreNeverSeenPartWay) {
  // Left over from a writer killed mid-write and not locked, so it must be cleaned up.
  std::ofstream(path_ + ".~tw-writing-Kq3x9Z") << "[HKEY_CURRENT_USER\\Soft";  // a writer killed part-way
  // Files whose names look like temporaries but are not the layer's unlocked leftovers must be
  // left alone.
  for (const char* own : {".backup", ".tmp-backup", ".tmp-Old123", ".~tw-writing-Live12"}) std::ofstream(path_ + own) << "the user's own";
  // A locked writing file stands for a writer still at work; its descriptor stays open for the
  // whole test so the lock lasts.
  ASSERT_EQ(::flock(::open((path_ + ".~tw-writing-Live12").c_str(), O_RDONLY), LOCK_EX), 0);  // a writer at work
  std::vector<pid_t> children;
  for (int p = 0; p < 6; ++p) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child != 0) { children.push_back(child); continue; }
    int failures = 0;
    // Each round deletes and rebuilds the tree inside one transaction, then reads it, so a reader
    // must never find the tree part-way.
    for (int i = 0; i < 30; ++i) {
      RegistryTransaction t;
      // Only the very first round may fail to delete, when the tree may not exist yet.
      failures += RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Tx") == ERROR_SUCCESS || i == 0 ? 0 : 1;
      for (const char* sub : {"Software\\Tx\\A", "Software\\Tx\\A\\B"}) {
        HKEY k = nullptr;
        // The two return codes are ORed, so a failure of either adds a nonzero amount.
        failures += RegCreateKeyExA(HKEY_CURRENT_USER, sub, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) |
                    RegSetValueExA(k, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2);
        RegCloseKey(k);
      }
      // Until Commit, the other processes must not see the delete or the new keys.
      failures += t.Commit() != ERROR_SUCCESS;
      HKEY k = nullptr;
      // Right after its own commit, the whole tree with its value must be readable despite the
      // other five processes.
      failures += RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Tx\\A\\B", 0, KEY_READ, &k) != ERROR_SUCCESS;
      failures += GetString(k, "v") != "x";
      RegCloseKey(k);
    }
    ::_exit(failures == 0 ? 0 : 1);
  }
  for (pid_t child : children) {
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A status of 0 means the child exited with code 0, with no failures.
    EXPECT_EQ(status, 0);
  }
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\Tx\\A\\B");
  EXPECT_EQ(GetString(k, "v"), "x");
  // The stale unlocked file was removed by one of the writers.
  EXPECT_FALSE(std::filesystem::exists(path_ + ".~tw-writing-Kq3x9Z"));
  // The user's files and the locked writing file all survive.
  for (const char* own : {".backup", ".tmp-backup", ".tmp-Old123", ".~tw-writing-Live12"}) EXPECT_TRUE(std::filesystem::exists(path_ + own)) << own;
  // A transaction that waits for another writer's lock holds up no read of its process.
  const int other = ::open((path_ + ".lock").c_str(), O_RDWR);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  // The transaction's constructor blocks on that lock until the descriptor is closed.
  std::thread waiting([] { RegistryTransaction t; });
  // Gives the thread time to start waiting before the read begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto read = std::async(std::launch::async, [&] { return GetString(k, "v"); });
  // The read must finish while the transaction is still waiting; closing the descriptor afterwards
  // lets the thread finish and be joined.
  EXPECT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ::close(other);
  EXPECT_EQ(read.get(), "x");
  waiting.join();
  RegCloseKey(k);
}

// What user B did to A's registry in @/build (file, link, lock) makes A refuse it with its reason and load nothing.
struct PlantCase { const char* name; char folder_owner; mode_t folder_mode; char file; char lock; const char* answer; };
// Prefix the layer gives when it refuses a file; the "!" in each expected answer is replaced by
// it.
constexpr char kNotTrusted[] = "The registry file @/build/registry.txt is not trusted: ";  // "!" in the answers
// Fields: folder_owner 'r' for root or 'a'; file 'a' or 'b' for its owner, or 'l' for a link to
// B's file; lock 'h' when B holds it, 'l' for a link, or blank. An answer is the create result and
// error text, a bar, then the open result.
constexpr PlantCase kPlantCases[] = {
    {"StickyFolderAndOwnFile", 'r', 01777, 'a', ' ', "0 |0"},
    {"OtherUserCanWriteTheFolder", 'a', 0777, 'a', ' ', "5 !other users can write @/build|5"},
    {"OtherUserOwnsTheFile", 'a', 0755, 'b', ' ', "5 !another user owns @/build/registry.txt|5"},
    {"LinkedToAFileOfTheOtherUser", 'a', 0755, 'l', ' ', "5 !another user owns @/b|5"},
    {"OtherUserHoldsTheLock", 'a', 0755, 'a', 'h',
     "33 @/build/registry.txt.lock: registry is locked by another process|0"},
    {"OtherUserLinkedTheLockName", 'r', 01777, 'a', 'l', "5 !a link stands at @/build/registry.txt.lock|0"}};
// Each case runs with its own fresh folder from the fixture.
class OtherUserRegistry : public RegistryTest, public ::testing::WithParamInterface<PlantCase> {};
TEST_P(OtherUserRegistry, IsRefusedWithItsReason) {
  const PlantCase& c = GetParam();
  // Derived from the process id so parallel runs get distinct users; with pid 100, A is 3000200
  // and B is 3000201.
  const uid_t a = 3000000 + 2 * ::getpid(), b = a + 1;
  const std::string build = dir_ + "/build", reg = build + "/registry.txt", lock = reg + ".lock";
  // In the link case the real file lies in B's folder and registry.txt only points to it.
  const std::string file = c.file == 'l' ? dir_ + "/b/registry.txt" : reg;
  // Needs root to change users; ORing the results means every call must return 0.
  ASSERT_EQ(::geteuid() | ::chmod(dir_.c_str(), 0755) | ::mkdir(build.c_str(), 0) |
                ::chmod(build.c_str(), c.folder_mode) | ::mkdir((dir_ + "/b").c_str(), 0755), 0u) << "two users";
  // A CLSID key whose default value names a library, which A's open below finds only if the file
  // was loaded.
  testsupport::WriteFile(file, "[HKEY_CLASSES_ROOT\\CLSID\\x]\n@=\"lib.so\"\n");
  ::chown(file.c_str(), c.file == 'a' ? a : b, 0), ::chmod(file.c_str(), 0644), ::chown((dir_ + "/b").c_str(), b, 0);
  ::chown(build.c_str(), c.folder_owner == 'a' ? a : 0, 0), ::setenv("TW_REGISTRY_FILE", reg.c_str(), 1);
  // The link is made by root; what counts is who owns the file it points at.
  if (c.file == 'l') ::symlink(file.c_str(), reg.c_str());
  // A link at the lock's name owned by B; following it would create the planted file.
  if (c.lock == 'l') ::symlink((build + "/planted").c_str(), lock.c_str()), ::lchown(lock.c_str(), b, b);
  // An empty lock file owned by A, for B to lock.
  if (c.lock == 'h') testsupport::WriteFile(lock, ""), ::chown(lock.c_str(), a, 0);
  int out[2], piped = ::pipe(out);
  // Only the held-lock case forks a holder; otherwise holder is -1 and the next test fails at
  // once.
  const pid_t holder = c.lock == 'h' ? ::fork() : -1;
  // The holder becomes B, locks the file, reports 'h' through the pipe, and waits until killed.
  if (holder == 0 && ::setuid(b) == 0 && ::flock(::open(lock.c_str(), O_RDONLY), LOCK_EX) == 0)
    _exit(::write(out[1], "h", 1) == 1 && ::close(out[1]) == 0 ? ::pause() : 1);
  char held = 0;  // B holds the lock before A comes
  // In the held case, A starts only after B's 'h' arrives, so the lock is surely taken.
  ASSERT_TRUE(piped == 0 && (holder < 0 || (::read(out[0], &held, 1) == 1 && held == 'h')));
  const pid_t pid = ::fork();
  if (pid == 0) {
    HKEY key = nullptr;
    // setgid must come before setuid, as root rights are gone after setuid. The alarm ends a child
    // stuck waiting on the lock.
    std::string answer = ::alarm(20) == 0 && ::setgid(a) == 0 && ::setuid(a) == 0 ? "" : "not A ";  // no endless wait
    // A write is tried first, so the refusal reason or lock error is recorded in
    // RegistryErrorText.
    auto made = RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\T", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    answer += std::to_string(made) + " " + RegistryErrorText() + "|";
    // Shows whether the file's contents were loaded: 0 when they were, 5 when the file was
    // refused; a held lock still lets A read.
    answer += std::to_string(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\x", 0, KEY_READ, &key));
    _exit(::write(out[1], answer.data(), answer.size()) > 0 ? 0 : 1);
  }
  ::close(out[1]);
  std::string answer, expected = c.answer;
  // Reads until every write end is closed; a negative read result is clamped to 0 and ends the
  // loop.
  for (char buf[512]; ssize_t n = std::max<ssize_t>(::read(out[0], buf, sizeof buf), 0);) answer.append(buf, n);
  // Paths are reported relative to the temporary folder, written as "@", so answers compare across
  // runs.
  for (size_t at; (at = answer.find(dir_)) != std::string::npos;) answer.replace(at, dir_.size(), "@");
  if (size_t at = expected.find('!'); at != std::string::npos) expected.replace(at, 1, kNotTrusted);
  EXPECT_EQ(answer, expected);
  // The planted target must not exist, so the lock name was not followed through the link.
  EXPECT_FALSE(std::filesystem::exists(build + "/planted")) << "the lock name was followed";
  // The holder waits forever, so it is killed before being reaped.
  if (holder > 0) ::kill(holder, SIGKILL), ::waitpid(holder, nullptr, 0);
  ::waitpid(pid, nullptr, 0), ::close(out[0]);
}
// Each instance is named through testsupport::CaseName, the name generator argument.
INSTANTIATE_TEST_SUITE_P(Plants, OtherUserRegistry, ::testing::ValuesIn(kPlantCases), testsupport::CaseName{});

// Not a fixture test, so it saves and restores TW_REGISTRY_FILE itself.
TEST(RegistryPath, DefaultIsPerUserAndTheVariableWins) {
  const char* old = std::getenv("TW_REGISTRY_FILE");
  std::string saved = old != nullptr ? old : "";
  ::unsetenv("TW_REGISTRY_FILE");
  std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  if (!home.empty()) {
    // With no variable set, the path is built from HOME; the check is skipped when HOME is unset.
    EXPECT_EQ(RegistryFilePath(), home + "/.config/tarnwick/registry.txt");
  }
  ::setenv("TW_REGISTRY_FILE", "/tmp/x/registry.txt", 1);
  // A set variable is used as given.
  EXPECT_EQ(RegistryFilePath(), "/tmp/x/registry.txt");
  if (old != nullptr) {
    ::setenv("TW_REGISTRY_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("TW_REGISTRY_FILE");
  }
}

}  // namespace
