#pragma once
// A toolkit context without a window: fonts built, frames driven by hand.
#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>

#include "brand/theme.h"

namespace trelvo::testing {

class ImGuiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 600);
    io.DeltaTime = 0.01f;
    ASSERT_TRUE(install_fonts().ok());
    apply_theme();
    apply_text_styles();
    unsigned char* px;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  }
  void TearDown() override { ImGui::DestroyContext(); }

  // One frame of `seconds` with the pointer at `mouse` (button held when `down`).
  void frame(const std::function<void()>& body, ImVec2 mouse = ImVec2(-1, -1), bool down = false,
             float seconds = 0.01f) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = seconds;
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 600));
    ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::SetCursorScreenPos(ImVec2(100, 100));
    body();
    ImGui::End();
    ImGui::Render();
  }
};

}  // namespace trelvo::testing
