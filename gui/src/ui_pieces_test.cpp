#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Secret_Input.H>
#include <gtest/gtest.h>

#include "ui_pieces.hpp"

namespace tovmira {
namespace {

TEST(UiPieces, LiteralTexts) {
  EXPECT_EQ(fltk_literal("a@b&c/d", false), "a@@b&c/d");
  EXPECT_EQ(fltk_literal("Save && Connect @home", true), "Save &&&& Connect @@home");
  EXPECT_EQ(fltk_literal("", true), "");
}

TEST(UiPieces, TooltipsShowAnAtSignAsItself) {
  Fl_Group group(0, 0, 100, 100);
  Fl_Input input(0, 0, 100, 20);
  group.end();
  for (const char* text : {"login failed for ann@broker.example", "plain", "@@", ""}) {
    set_tooltip_text(&input, text);
    ASSERT_NE(input.tooltip(), nullptr);
    EXPECT_EQ(std::string(input.tooltip()), fltk_literal(text, false)) << text;
  }
  set_tooltip_text(&input, "a@b");
  set_tooltip_text(&input, "a@b");  // unchanged: still shown once doubled
  EXPECT_EQ(std::string(input.tooltip()), "a@@b");
}

// Widgets are made without a display: nothing is shown. A check field reads its text as the
// core reads the setting, so a saved TRUE shows ticked and is saved back as true.
TEST(UiPieces, CheckFieldTicksOnEveryTrueWord) {
  Fl_Group group(0, 0, 100, 100);
  Fl_Check_Button check(0, 0, 20, 20, "TLS");
  group.end();
  FormField f;
  f.shape = FormField::Shape::Check;
  f.check = &check;
  struct Case {
    const char* text;
    bool ticked;
  } cases[] = {{"1", true},    {"on", true},     {"yes", true},   {"true", true}, {"TRUE", true},
               {"True", true}, {"On", true},     {"0", false},    {"false", false}, {" yes ", true},
               {"", false},    {"enabled", false}};
  for (const auto& c : cases) {
    settings_field_set(f, c.text);
    EXPECT_EQ(check.value() != 0, c.ticked) << c.text;
    EXPECT_EQ(settings_field_get(f), c.ticked ? "true" : "false") << c.text;
  }
}

TEST(UiPieces, SecretFieldTogglesAndKeepsTheTypedText) {
  Fl_Group group(0, 0, 200, 100);
  Fl_Secret_Input secret(0, 0, 100, 20);
  Fl_Input plain(0, 0, 100, 20);
  group.end();
  plain.hide();
  FormField f;
  f.shape = FormField::Shape::Secret;
  f.secret = &secret;
  f.input = &plain;
  settings_field_set(f, "pw1");
  EXPECT_EQ(settings_field_get(f), "pw1");
  EXPECT_TRUE(toggle_secret_visible(f));
  EXPECT_TRUE(plain.visible());
  EXPECT_FALSE(secret.visible());
  plain.value("typed while shown");
  EXPECT_FALSE(toggle_secret_visible(f));
  EXPECT_TRUE(secret.visible());
  EXPECT_EQ(settings_field_get(f), "typed while shown");

  FormField text;
  text.shape = FormField::Shape::Text;
  text.input = &plain;
  EXPECT_FALSE(toggle_secret_visible(text));
}

}  // namespace
}  // namespace tovmira
