/*
 * Runs the group setup against a make-believe machine, without touching real accounts. Machine
 * swaps the functions in the shared group_os() for its own and puts the old ones back when it
 * goes, so one must be gone before the next test or case begins. The tests set its fields, call
 * the real code and check the message and the SIDs it tried to add.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <lm.h>

#include "platform/service_manager.hpp"
#include "platform/windows/security.hpp"
#include "platform/windows/tray_group.hpp"

namespace tovmira {
namespace {

// The account calls of a machine where `kid` signed in and an administrator's password raised
// the install's prompt; the group exists or not.
struct Machine {
  // Copied before the constructor body replaces the functions, so the destructor can restore them.
  GroupOs saved = group_os();
  bool group_exists = false;
  DWORD add_group_status = NERR_Success;
  DWORD add_member_status = NERR_Success;
  std::wstring session = L"PC\\kid";
  std::vector<std::wstring> members;

  Machine() {
    // The functions capture this, so the Machine must stay where it was built while they are
    // installed.
    group_os().add_group = [this](const wchar_t* group) -> DWORD {
      EXPECT_EQ(std::wstring(group), L"tovmira");
      if (group_exists) return ERROR_ALIAS_EXISTS;
      // A successful add makes the group exist, so the SID check that follows in
      // prepare_tray_group finds it.
      if (add_group_status == NERR_Success) group_exists = true;
      return add_group_status;
    };
    group_os().account_sid = [this](const std::wstring& name, bool group) -> std::wstring {
      // Answers just for a name with a machine part before it, such as PC\tovmira; a bare
      // "tovmira" gets no SID.
      if (group) return group_exists && name.ends_with(L"\\tovmira") ? L"S-1-5-21-9-9-9-1010" : L"";
      if (name == L"PC\\kid") return L"S-1-5-21-9-9-9-1001";
      return L"";
    };
    group_os().add_member = [this](const wchar_t*, const std::wstring& sid) -> DWORD {
      // Records the attempt whatever the status, so a user who is in the group already is listed
      // too.
      members.push_back(sid);
      return add_member_status;
    };
    group_os().session_user = [this] { return session; };
  }
  ~Machine() { group_os() = saved; }
};

TEST(TrayGroupWindows, InstallMakesTheGroupAndAddsWhoeverSignedIn) {
  const RunCommand none = [](std::span<const std::string>) { return false; };
  const std::string how = "net localgroup tovmira NAME /add, then sign in again.";
  struct Case {
    const char* what;
    bool exists;
    DWORD add_group, add_member;
    std::wstring session;
    std::string said;  // the line, or the error
    bool ok;
  } cases[] = {
      {"new group", false, NERR_Success, NERR_Success, L"PC\\kid",
       "Users of the tray must be in group tovmira (PC\\kid is in it): " + how, true},
      {"there already, user in it", true, NERR_Success, ERROR_MEMBER_IN_ALIAS, L"PC\\kid",
       "Users of the tray must be in group tovmira (PC\\kid is in it): " + how, true},
      {"nobody signed in", false, NERR_Success, NERR_Success, L"", "Users of the tray must be in group tovmira: " + how,
       true},
      {"cannot be made", false, ERROR_ACCESS_DENIED, NERR_Success, L"PC\\kid", "could not create group tovmira (", false},
      {"unknown session user", false, NERR_Success, NERR_Success, L"PC\\ghost", "could not add PC\\ghost to group tovmira (",
       false},
  };
  // PC\ghost has no SID in Machine, so that case fails before add_member; the empty session
  // succeeds without adding anyone.
  for (const auto& c : cases) {
    Machine m;
    m.group_exists = c.exists;
    m.add_group_status = c.add_group;
    m.add_member_status = c.add_member;
    m.session = c.session;
    auto r = prepare_tray_group("C:\\ProgramData\\TovmiraVPNRera", none);
    ASSERT_EQ(r.has_value(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(r->value_or(""), c.said) << c.what;
    } else {
      // Just the start is compared, because the system's own status text follows in the brackets.
      EXPECT_TRUE(r.error().starts_with(c.said)) << c.what << ": " << r.error();
    }
    // The one who signed in, never the account that runs the install.
    if (c.ok && !c.session.empty()) {
      EXPECT_EQ(m.members, std::vector<std::wstring>{L"S-1-5-21-9-9-9-1001"}) << c.what;
    }
  }
}

TEST(TrayGroupWindows, TokenListNamesTheGroup) {
  Machine m;
  m.group_exists = true;
  EXPECT_EQ(tray_group_sid_text(), L"S-1-5-21-9-9-9-1010");
  // The SID is looked up on each call, not remembered, so a group that has gone gives an empty
  // text at once.
  m.group_exists = false;
  EXPECT_EQ(tray_group_sid_text(), L"");
}

}  // namespace
}  // namespace tovmira
