// Uuencoded MIME attachments for mail bodies.
#pragma once

#include <string>
#include <string_view>

// The attachment text: Content-Type by the name's extension, the
// x-uuencode headers, "begin 644 name", lines of at most 45 bytes, the "`"
// line and "end". Empty for empty data.
std::string uuencode_attachment(std::string_view data, std::string_view file_name);
