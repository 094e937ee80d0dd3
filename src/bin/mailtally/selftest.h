// The built-in self-test: fixed messages through the reader and the probe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <vector>

namespace halm::mailtally {

inline constexpr int kFixtureCount = 27;

// The bytes of fixture n (1-based), as the self-test hands them over.
std::string selftest_fixture(int n);

// Runs every fixture. On success the OK line is already written to `out`; on
// failure the text is the report (or a reader error that ended the run). A
// failure to write the OK line comes back in `write_error` (an errno value).
std::expected<void, std::string> survey_selftest(std::FILE* out, int& write_error);

void record_claim(const std::string& name, bool holds, std::uint32_t& count, std::vector<std::string>& failed);

}  // namespace halm::mailtally
