// Under Wine: the registry walk over keys this test makes, the ranking on that list, and the
// "all TAP adapters are in use" path (no TAP-Windows device files exist there).
#include "platform/adapter_registry.hpp"

#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <algorithm>

#include "adapter/tap_adapter.hpp"
#include "fakes/temp_data_dir.hpp"
#include "foundations/encoding.hpp"
#include "platform/process.hpp"
#include "platform/private_file.hpp"
#include "platform/windows/registry.hpp"

namespace tovmira {
namespace {

std::wstring w(std::string_view s) {
  auto u = to_wide(s);
  return std::wstring(reinterpret_cast<const wchar_t*>(u.c_str()));
}

void set_value(HKEY k, std::string_view name, std::string_view value) {
  auto v = w(value);
  RegSetValueExW(k, w(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                 static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
}

HKEY create(const std::string& path) {
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, w(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS)
      << path;
  return k;
}

std::string connection_path(const std::string& guid) {
  return "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\" + guid +
         "\\Connection";
}

struct Adapter {
  std::string sub, component, guid, desc, name;
};

const Adapter ADAPTERS[] = {
    {"9901", "PCI\\VEN_8086", "{99000000-0000-0000-0000-000000000001}", "Intel(R) Ethernet Connection", "Ethernet"},
    {"9902", "TAP0901", "{99000000-0000-0000-0000-000000000002}", "TAP-Windows Adapter V9", "Ethernet 3"},
    {"9903", "tap0901", "", "TAP without id", "x"},
    {"9904", "root\\tap-tovmira", "{99000000-0000-0000-0000-000000000004}", "Tovmira TAP", "zel0"},
    {"9905", "zttap300", "{99000000-0000-0000-0000-000000000005}", "ZeroTier Virtual Port", "ZT net"},
    {"9906", "ms_bridge", "{99000000-0000-0000-0000-000000000006}", "Microsoft Network Bridge", "Bridge"},
};

class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& a : ADAPTERS) {
      HKEY k = create(std::string(NET_CLASS_KEY) + "\\" + a.sub);
      set_value(k, "ComponentId", a.component);
      set_value(k, "DriverDesc", a.desc);
      if (!a.guid.empty()) set_value(k, "NetCfgInstanceId", a.guid);
      RegCloseKey(k);
      if (a.guid.empty()) continue;
      HKEY c = create(connection_path(a.guid));
      set_value(c, "Name", a.name);
      RegCloseKey(c);
    }
  }
  void TearDown() override {
    for (const auto& a : ADAPTERS) {
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, w(std::string(NET_CLASS_KEY) + "\\" + a.sub).c_str());
      if (!a.guid.empty())
        RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                       w("SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\" + a.guid)
                           .c_str());
    }
  }
};

std::vector<TapAdapter> ours(std::vector<TapAdapter> list) {
  std::erase_if(list, [](const TapAdapter& a) { return !a.guid.starts_with("{99000000"); });
  return list;
}

TEST_F(RegistryFixture, DiscoveryFromTheClassKey) {
  EXPECT_EQ(ours(list_tap_adapters()), (std::vector<TapAdapter>{
                                           {"{99000000-0000-0000-0000-000000000002}", "Ethernet 3"},
                                           {"{99000000-0000-0000-0000-000000000004}", "zel0"},
                                       }));
  EXPECT_EQ(adapter_connection_name("{99000000-0000-0000-0000-000000000002}"), "Ethernet 3");
  EXPECT_EQ(adapter_connection_name("{99000000-0000-0000-0000-0000000000FF}"), std::nullopt);

  auto others = find_other_vpn_adapters("{99000000-0000-0000-0000-000000000002}");
  EXPECT_NE(std::find(others.begin(), others.end(), "ZeroTier adapter \"ZT net\" (ZeroTier Virtual Port)"), others.end());
  EXPECT_NE(std::find(others.begin(), others.end(), "network bridge \"Bridge\" (Microsoft Network Bridge)"), others.end());
  for (const auto& o : others) {
    EXPECT_EQ(o.find("Ethernet 3"), std::string::npos) << o;
    EXPECT_EQ(o.find("Tovmira TAP"), std::string::npos) << o;
  }
}

TEST_F(RegistryFixture, RankingAndAllInUse) {
  testing::TempDataDir dir;
  TapSystem sys = system_tap();
  auto real_list = sys.list;
  sys.list = [&] {
    auto all = real_list();
    std::erase_if(all, [](const NetAdapterEntry& e) { return !e.guid.starts_with("{99000000"); });
    return all;
  };
  std::vector<std::string> tried;
  auto real_open = sys.open;
  sys.open = [&](const TapAdapter& a) {
    tried.push_back(a.guid);
    return real_open(a);
  };
  auto r = open_tap_adapter_with(sys, "ETHERNET 3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "all TAP adapters are in use");
  EXPECT_EQ(tried, (std::vector<std::string>{"{99000000-0000-0000-0000-000000000002}",
                                             "{99000000-0000-0000-0000-000000000004}"}));
  dir.write("tap.guid", "{99000000-0000-0000-0000-000000000004}\n");
  tried.clear();
  (void)open_tap_adapter_with(sys, "ETHERNET 3");
  EXPECT_EQ(tried.front(), "{99000000-0000-0000-0000-000000000004}");
}

TEST_F(RegistryFixture, ValueLargerThanTheBufferReadsAsMissing) {
  HKEY k = create(std::string(NET_CLASS_KEY) + "\\9901");
  set_value(k, "Big", std::string(600, 'x'));  // 1202 bytes with its NUL
  set_value(k, "Fits", std::string(511, 'y'));
  EXPECT_EQ(reg_read_string(k, "Big"), std::nullopt);
  EXPECT_EQ(reg_read_string(k, "Fits"), std::string(511, 'y'));
  EXPECT_EQ(reg_read_string(k, "Absent"), std::nullopt);
  RegCloseKey(k);
}

TEST(WindowsPrivateFile, OwnFileIsAcceptedForRevert) {
  testing::TempDataDir dir;
  auto p = dir.file("revert.state");
  ASSERT_TRUE(append_private_file(p, "netsh\tx\n"));
  auto text = read_owned_file(p);
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text, "netsh\tx\n");
  // A file that everyone may write is refused.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  ASSERT_TRUE(SetFileSecurityW(p.wstring().c_str(), DACL_SECURITY_INFORMATION, sd));
  LocalFree(sd);
  auto open_to_all = read_owned_file(p);
  ASSERT_FALSE(open_to_all);
  EXPECT_EQ(open_to_all.error().kind, OwnedReadError::refused);
  EXPECT_NE(open_to_all.error().text.find("may be written by other users"), std::string::npos);
  auto missing = read_owned_file(dir.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, OwnedReadError::not_found);
}

TEST(WindowsProcess, CapturesOutputAndExitCode) {
  std::vector<std::string> argv = {"cmd.exe", "/c", "echo hello& echo oops 1>&2& exit 3"};
  auto r = run_process(argv, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_NE(r->out.find("hello"), std::string::npos);
  EXPECT_NE(r->err.find("oops"), std::string::npos);
}

TEST(WindowsProcess, KnownToolsComeFromTheSystemFolder) {
  // Started from System32 whatever the current folder holds; its answer does not matter here.
  std::vector<std::string> argv = {"netsh", "help"};
  auto r = run_process(argv, true);
  EXPECT_TRUE(r) << (r ? "" : r.error());
}

}  // namespace
}  // namespace tovmira
