// The window's layout file: only what the toolkit's ini reader takes safely reaches it, and
// the file is never read or written through a link.
#include "ui/ui_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "imgui_fixture.h"

namespace trelvo {
namespace {

namespace fs = std::filesystem;

// A bad value costs only its own line or field: Pos=99999999,1 goes but the [Window][w] header
// stays. A bad header takes its whole section along, as with -5 or 99999 columns. Kept tables are
// written in one form, so 0x3 becomes 0x00000003.
TEST(UiState, OnlyKnownSectionsWithValuesInRangeAreKept) {
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"a window", "[Window][##titlebar]\nPos=0,0\nSize=1280,720\nCollapsed=0\n",
       "[Window][##titlebar]\nPos=0,0\nSize=1280,720\nCollapsed=0\n"},
      {"values out of range or unknown", "[Window][w]\r\nPos=99999999,1\nSize=-5,10\nCollapsed=7\nOther=1\n",
       "[Window][w]\n"},
      {"a table", "[Table][0xAB12CD34,2]\nRefScale=13\nColumn 0  Weight=1.0000\nColumn 1  Width=80 Order=1 Sort=0^\n",
       "[Table][0xAB12CD34,2]\nRefScale=13.000\nColumn 0  Weight=1.0000\nColumn 1  Width=80 Order=1 Sort=0^\n"},
      {"a table's impossible columns", "[Table][0x1,-5]\nColumn 0\n[Table][0x2,99999]\n[Table][0x3,2]\nColumn 2\n"
                                       "Column 0 Order=-100 Sort=-3v Width=5\nColumn 1 Order=77 Sort=1x\n",
       "[Table][0x00000003,2]\nColumn 0  Width=5\nColumn 1 \n"},
      {"unknown sections and broken headers", "[Docking][Data]\nX=1\n[Window]\nPos=1,1\n[Window][a\x01]\nPos=1,1\n", ""},
      {"a name too long", "[Window][" + std::string(300, 'n') + "]\nPos=1,1\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(checked_ui_state(c.in), c.out) << c.name;
}

class UiStateToolkit : public testing::ImGuiFixture {};

// Orders and sort positions outside the table used to index the toolkit's own arrays.
TEST_F(UiStateToolkit, ACraftedFileLoadsIntoTheToolkitHarmlessly) {
  // The id is taken inside a frame because it depends on the current window. It must equal the one
  // BeginTable derives from the same name, or the crafted section would not apply to the table.
  ImGuiID table = 0;
  frame([&] { table = ImGui::GetID("columns"); });
  std::string crafted = fmt::format("[Table][0x{:08X},2]\nColumn 0 Order=-100 Sort=-3v\nColumn 1 Order=77 Sort=90^\n"
                                    "[Table][0x00000001,-5]\nColumn 0 Width=1\n[Window][{}]\nPos=1,1\n",
                                    table, std::string(5000, 'w'));
  const std::string checked = checked_ui_state(crafted);
  // Loaded before the table first exists, so the toolkit applies the settings when it builds the
  // table below.
  ImGui::LoadIniSettingsFromMemory(checked.data(), checked.size());
  // Several frames, so the loaded order and sorting are applied and then used again on later ones.
  for (int i = 0; i < 3; ++i)
    frame([] {
      // The two flags make the toolkit use the Order and Sort values, and the column count matches
      // the section's header.
      if (ImGui::BeginTable("columns", 2, ImGuiTableFlags_Sortable | ImGuiTableFlags_Reorderable)) {
        ImGui::TableSetupColumn("a");
        ImGui::TableSetupColumn("b");
        ImGui::TableNextColumn();
        ImGui::TextUnformatted("x");
        ImGui::EndTable();
      }
    });
  // Shows that the table's section survived the check. Without this the test would also pass if
  // everything had been dropped.
  std::size_t size = 0;
  EXPECT_NE(std::string(ImGui::SaveIniSettingsToMemory(&size)).find(fmt::format("[Table][0x{:08X},2]", table)),
            std::string::npos);
}

TEST(UiState, NeverThroughALinkAndCappedInSize) {
  // The process id keeps test runs at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / fmt::format("trelvo-ui-state-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path file = dir / "ui-state.ini", victim = dir / "victim";
  // The target holds a valid layout, so an empty result from loading means the link was refused,
  // not the content. The temporary stream closes at the end of the statement, which flushes the
  // file.
  std::ofstream(victim) << "[Window][w]\nPos=1,1\n";
  fs::create_symlink(victim, file);
  EXPECT_EQ(load_ui_state(file), "") << "read through a link";
  save_ui_state(file, "[Window][w]\nPos=2,2\n");
  // Saving has to put a regular file in the link's place, leaving the target as it was.
  EXPECT_FALSE(fs::is_symlink(file));
  std::stringstream v;
  v << std::ifstream(victim).rdbuf();
  EXPECT_EQ(v.str(), "[Window][w]\nPos=1,1\n") << "written through a link";
  EXPECT_EQ(load_ui_state(file), "[Window][w]\nPos=2,2\n");
  // The 12 bytes of the header push the file past the cap by exactly that much. Its content is
  // otherwise valid, so only the size can make the result empty.
  std::ofstream(file, std::ios::trunc) << "[Window][w]\n" << std::string(kUiStateMaxBytes, '\n');
  EXPECT_EQ(load_ui_state(file), "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace trelvo
