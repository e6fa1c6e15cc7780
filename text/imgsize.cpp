// Pixel sizes of the site's GIF and JPEG files, as a one-row table.

#include <memory>
#include <string>

#include "engine/expand.h"
#include "engine/text.h"
#include "tables/table.h"
#include "text/charset.h"
#include "web/request.h"

namespace {

struct Size {
    unsigned width = 0, height = 0;
};

// The logical screen size of the header, little-endian.
bool gif_size(FileReader& f, Size& s) {
    unsigned char h[13];
    if (f.read(h, sizeof h) != sizeof h) return false;
    if (h[0] != 'G' || h[1] != 'I' || h[2] != 'F') return false;
    s.width = h[6] + 256u * h[7];
    s.height = h[8] + 256u * h[9];
    return true;
}

// The size in the last baseline (0xC0) or progressive (0xC2) frame header,
// found by scanning every byte to the end of the file: an embedded preview's
// frame header comes before the main image's. A frame header cut short by
// the end of the file is not used. 0 x 0 when there is none.
bool jpeg_size(FileReader& f, Size& s) {
    unsigned char soi[2];
    if (f.read(soi, 2) != 2 || soi[1] != 0xD8) return false;
    int c = f.get();
    while (c >= 0) {
        if (c != 0xFF) {
            c = f.get();
            continue;
        }
        int marker = f.get();
        while (marker == 0xFF) marker = f.get();  // fill bytes before a marker
        if (marker == 0xC0 || marker == 0xC2) {
            // length (2), precision (1), height (2), width (2), components (1)
            unsigned char h[8];
            if (f.read(h, sizeof h) != sizeof h) break;
            s.height = (h[3] << 8) | h[4];
            s.width = (h[5] << 8) | h[6];
        }
        if (marker < 0) break;
        c = f.get();
    }
    return true;
}

/*
** ^imgsize[path], ^gifsize[path], ^jpegsize[path]: the current table
** becomes one row, width and height, read from the file by its extension
** ("gif" or "jpg" in any case, whatever the operator's name), or 0 and 0
** when the file cannot be opened, has another extension or is not what its
** extension says.
*/
void op_imgsize(Args& a, std::string&) {
    tables().drop_current();
    const std::string path = resolve_path(a[0]);
    Size s;
    FileReader f;
    bool known = false;
    if (f.open(path)) {
        size_t dot = path.rfind('.');
        std::string ext = dot == std::string::npos ? std::string() : path.substr(dot + 1);
        str_upper(ext);
        if (dot != std::string::npos && ext == "GIF") known = gif_size(f, s);
        if (dot != std::string::npos && ext == "JPG") known = jpeg_size(f, s);
    }
    if (!known) s = Size{};
    tables().store(std::make_unique<table>(std::to_string(s.width) + "\t" +
                                           std::to_string(s.height)));
}

// One reader for all three names: the file's extension, not the name,
// chooses how it is read.
const OperatorEntry OPERATORS[] = {
    {"imgsize", op_imgsize, 1, EXPANDED | FILES},
    {"jpegsize", op_imgsize, 1, EXPANDED | FILES},
    {"gifsize", op_imgsize, 1, EXPANDED | FILES},
};

}  // namespace

void register_imgsize() { register_operators(OPERATORS); }
