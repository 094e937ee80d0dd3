// Commands that tests use to act on the running program.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halm::testbridge {

// The payload of a data URL after its first comma, decoded leniently: blanks
// and "=" are dropped anywhere, a single leftover character is ignored.
std::expected<std::string, std::string> decode_data_url(std::string_view data_url);

// The folder test_write_png may write into: HALM_TEST_OUTPUT_DIR.
std::optional<std::filesystem::path> output_dir();

// test_write_png: decodes first, then writes out_path (relative to the current
// directory) only when it lies inside the test output folder.
std::expected<void, std::string> write_png(std::string_view out_path, std::string_view data_url);

}  // namespace halm::testbridge
