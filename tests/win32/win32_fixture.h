// Shared test helpers: a clean headless window system per test, and a dialog procedure that
// forwards to std::function handlers so each test states only what it needs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "win32_front.h"
#include "win32_headless.h"
#include "win32_resources.h"
#include "win32_settings.h"
#include "win32_text.h"
#include "windows.h"

namespace win32test {

// Handlers of one dialog run; the dialog procedure looks them up through DWLP_USER.
struct DialogScript {
  std::function<BOOL(HWND)> onInit;                         // result of WM_INITDIALOG (default TRUE)
  std::function<void(HWND, int id, int code)> onCommand;    // WM_COMMAND
  std::function<bool(HWND, UINT, WPARAM, LPARAM)> onOther;  // anything else; true = handled
  std::vector<int> commands;  // ids of WM_COMMAND with BN_CLICKED (buttons, Enter, Esc), in order
};

INT_PTR CALLBACK ScriptProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Runs template `id` modally with the script; returns DialogBoxParamA's result.
INT_PTR RunDialog(int id, DialogScript &script, HWND owner = nullptr);

// A control of a template.
win32::DialogControl Control(const char *cls, int id, const std::string &text, int x, int y, int cx, int cy,
                             DWORD style);

// Registers a dialog template with the given controls.
void RegisterTestDialog(int id, const std::string &caption, std::vector<win32::DialogControl> controls,
                        DWORD extraStyle = 0, int cx = 200, int cy = 100);

// CP932 bytes of a UTF-8 literal.
inline std::string A(const char *utf8) { return win32::Utf8ToAnsi(utf8); }

class Win32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    win32::ResetWindowSystem();
    win32::ResetSettings();
    win32::headless::Use();
  }
  void TearDown() override {
    win32::headless::SetInputHook({});
    win32::ResetWindowSystem();
    win32::ResetSettings();
  }
};

}  // namespace win32test
