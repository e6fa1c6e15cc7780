// The page driver: one request from profile to response.
#pragma once

#include <string_view>

int serve_page();
void load_profile();
void register_modules();
void write_response(std::string_view text);
