// zelvodc_print: what zelvodc writes and how it condenses a verdict: the usage text,
// the daemon address string, the printed blocks and the exit code.
//
// Nothing is handed out apart from std::string values; result objects stay the caller's.
// Single-threaded.
#pragma once

#include "zelvodc_opts.h"

#include <cstdint>
#include <cstdio>
#include <string>

struct zvc_result_t;

// Version of this client, shown in the usage text and by -sv.
inline constexpr const char *ZELVODC_VERSION = "4.29.12f";

// Exit codes that stand alone.
enum : int {
    ZELVODC_EXIT_CLIENT = 16,  // client-side failure or no scan made
    ZELVODC_EXIT_USAGE = 128,  // usage error
};

// Longest daemon address string.
inline constexpr std::size_t ZELVODC_ADDRESS_MAX = 1024;

// The usage text, first line empty, without the final line feed.
const char *zelvodc_usage_text();

// Writes the usage text and a line feed to out.
void zelvodc_print_usage(FILE *out);

// Whether -u names a "tls:" daemon address rather than a socket file.
bool zelvodc_uses_tls(const zelvodc_settings_t &settings);

// The primary daemon address for the settings (-u "tls:..." as given); false when it would exceed
// ZELVODC_ADDRESS_MAX characters.
bool zelvodc_address(const zelvodc_settings_t &settings, std::string &address);

// The exit code bits for a daemon status word.
int zelvodc_exit_code(int32_t status);

// The -sv block.
void zelvodc_print_version(FILE *out, int32_t major, int32_t minor);

// The -si block.
void zelvodc_print_id(FILE *out, const char *id);

// The -sb block.
void zelvodc_print_bases(FILE *out, const char *bases, int32_t total_records);

// The report, virus list and statistics blocks that options ask for, in that order.
void zelvodc_print_result(FILE *out, uint32_t options, zvc_result_t *result);
