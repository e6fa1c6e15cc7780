// GIF pictures made from template GIFs: areas recoloured by polygon, text
// drawn with a bitmap font that is itself a GIF, the result sent as the
// whole response or written to a file.
//
// libgd reads and writes the GIFs, looks up and allocates palette entries
// and copies glyphs; the polygon scan and the font layout are ours. libgd is
// linked from its static archive, so only its GIF and palette code comes
// along and pages that draw nothing do not load it.

#include <gd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "driver/limits.h"
#include "driver/diagnose.h"
#include "driver/state.h"
#include "engine/expand.h"
#include "engine/macros.h"
#include "engine/text.h"
#include "web/request.h"
#include "web/response.h"

namespace {

// Sent in place of a picture that could not be made: 1 x 1, its one pixel
// transparent.
const unsigned char FALLBACK_GIF[43] = {
    'G', 'I', 'F', '8', '9', 'a',  // signature
    0x01, 0x00, 0x01, 0x00,        // screen width 1, height 1
    0x80,                          // global colour table of 2 entries
    0xff,                          // background colour index
    0x00,                          // no pixel aspect ratio
    0xc0, 0xc0, 0xc0,              // colour 0: light grey
    0x00, 0x00, 0x00,              // colour 1: black
    0x21, 0xf9, 0x04,              // graphic control extension, 4 bytes:
    0x01,                          //   a transparent colour,
    0x00, 0x00,                    //   no delay,
    0x00,                          //   colour 0
    0x00,                          //   end of the extension
    0x2c,                          // image descriptor:
    0x00, 0x00, 0x00, 0x00,        //   left 0, top 0,
    0x01, 0x00, 0x01, 0x00,        //   width 1, height 1,
    0x00,                          //   no local colour table, not interlaced
    0x02,                          // LZW minimum code size 2
    0x02, 0x44, 0x01,              // 2 bytes of codes: clear, pixel 0, end
    0x00,                          // end of the image data
    0x3b,                          // trailer
};

struct ImageDeleter {
    void operator()(gdImage* im) const { gdImageDestroy(im); }
};
using Image = std::unique_ptr<gdImage, ImageDeleter>;

// The picture in a GIF file; none when it cannot be read or is no GIF.
Image load_gif(const std::string& path) {
    std::optional<std::string> bytes = read_file_bytes(path, false);
    if (!bytes || bytes->empty() || bytes->size() > INT_MAX) return nullptr;
    return Image(gdImageCreateFromGifPtr(static_cast<int>(bytes->size()), bytes->data()));
}

// A field up to the next tab; rest moves past that tab (or to its end).
std::string_view next_field(std::string_view& rest) {
    size_t tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    rest.remove_prefix(tab == std::string_view::npos ? rest.size() : tab + 1);
    return field;
}

// RRGGBB as "%2x%2x%2x" reads it: pairs of hex digits from the start, a
// component that has none is 0 (so "fff" is ff, 0f, 00). Signs, blanks and
// 0x prefixes are not read.
void parse_colour(std::string_view text, int rgb[3]) {
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    size_t pos = 0;
    bool stopped = false;
    for (int i = 0; i < 3; ++i) {
        rgb[i] = 0;
        int digits = 0;
        while (!stopped && digits < 2 && pos < text.size() && digit(text[pos]) >= 0) {
            rgb[i] = rgb[i] * 16 + digit(text[pos++]);
            ++digits;
        }
        if (digits == 0) stopped = true;
    }
}

// Palette index of a colour: the exact entry; else with allocate a new entry
// (the closest one when the palette is full), without it index 0.
int colour_index(gdImagePtr im, std::string_view text, bool allocate) {
    int rgb[3];
    parse_colour(text, rgb);
    int c = gdImageColorExact(im, rgb[0], rgb[1], rgb[2]);
    if (c >= 0) return c;
    if (!allocate) return 0;
    c = gdImageColorAllocate(im, rgb[0], rgb[1], rgb[2]);
    if (c < 0) c = gdImageColorClosest(im, rgb[0], rgb[1], rgb[2]);
    return c < 0 ? 0 : c;
}

struct Point {
    int64_t x, y;
};

// Pixels x0..x1 of row y that hold `from` get `to`; the part outside the
// picture is skipped.
void cover(gdImagePtr im, int64_t y, int64_t x0, int64_t x1, int from, int to) {
    if (y < 0 || y >= gdImageSY(im)) return;
    x0 = std::max<int64_t>(x0, 0);
    x1 = std::min<int64_t>(x1, gdImageSX(im) - 1);
    unsigned char* row = im->pixels[y];
    for (int64_t x = x0; x <= x1; ++x)
        if (row[x] == from) row[x] = static_cast<unsigned char>(to);
}

/*
** The polygon's scan, row by row from the smallest vertex y to the largest.
** Edge i runs from p[i-1] to p[i]; the closing edge p[n-1]-p[0] is looked at
** first (only to seed the row's state) and again last. Horizontal edges are
** covered as they are. Every other edge that spans the row gives one
** crossing, x interpolated and truncated toward zero, except a crossing in
** the same direction as the one before when it repeats that x, or when the
** edge starts at p[0]'s y but elsewhere on that row. The sorted crossings
** pair up into spans. Only the rows and columns inside the picture are
** visited: a row's crossings depend on that row alone, so the pixels that
** change are the same.
*/
void recolour_polygon(gdImagePtr im, const std::vector<Point>& p, int from, int to) {
    const size_t n = p.size();
    if (n == 0) return;
    auto edge = [&](size_t i) -> std::pair<const Point&, const Point&> {
        if (i == 0 || i == n) return {p[n - 1], p[0]};
        return {p[i - 1], p[i]};
    };
    // The same on every row, so covered once.
    for (size_t i = 0; i < n; ++i) {
        auto [a, b] = edge(i);
        if (a.y == b.y) cover(im, a.y, a.x, b.x, from, to);
    }
    int64_t miny = p[0].y, maxy = p[0].y;
    for (const Point& q : p) miny = std::min(miny, q.y), maxy = std::max(maxy, q.y);
    miny = std::max<int64_t>(miny, 0);
    maxy = std::min<int64_t>(maxy, gdImageSY(im) - 1);

    std::vector<int64_t> crossings;
    for (int64_t y = miny; y <= maxy; ++y) {
        crossings.clear();
        bool first = true;
        int64_t last_x = 0;
        int last_direction = 0;
        for (size_t i = 0; i <= n; ++i) {
            auto [a, b] = edge(i);
            if (a.y == b.y) continue;
            const Point& low = a.y < b.y ? a : b;
            const Point& high = a.y < b.y ? b : a;
            const int direction = a.y < b.y ? -1 : 1;
            if (y < low.y || y > high.y) continue;
            // 128 bits: both differences may come near 2^32.
            const int64_t x = low.x + static_cast<int64_t>(static_cast<__int128>(y - low.y) *
                                                           (high.x - low.x) / (high.y - low.y));
            if (!first && direction == last_direction &&
                ((a.y == p[0].y && a.x != p[0].x) || x == last_x))
                continue;
            if (i > 0) crossings.push_back(x);
            first = false;
            last_x = x;
            last_direction = direction;
        }
        std::sort(crossings.begin(), crossings.end());
        for (size_t k = 0; k + 1 < crossings.size(); k += 2)
            cover(im, y, crossings[k], crossings[k + 1], from, to);
    }
}

// The vertex list x1,y1,x2,y2,...: numbers in pairs, a lone last one
// ignored.
std::vector<Point> parse_vertices(std::string_view text) {
    std::vector<int64_t> numbers;
    Cursor cur(text);
    std::string_view number;
    while (str_next_field(cur, ',', number)) numbers.push_back(str_to_int(number));
    std::vector<Point> points;
    for (size_t i = 0; i + 1 < numbers.size(); i += 2) points.push_back({numbers[i], numbers[i + 1]});
    return points;
}

// The bitmap font: glyph i is the cell_height - 1 rows from row
// i * cell_height + 1 of the image, from column 0.
struct Font {
    Image image;
    int64_t cell_height = 0;
    int64_t space_width = 0;
    std::string alphabet;
    int64_t widths[256];
    bool width_known[256] = {};
};

// Position of the byte in the alphabet; a byte not in it is drawn as "."
// (or, lacking that too, as the first character, which is never drawn).
size_t glyph_index(const Font& f, unsigned char c) {
    size_t i = f.alphabet.find(static_cast<char>(c));
    if (i == std::string::npos) i = f.alphabet.find('.');
    return i == std::string::npos ? 0 : i;
}

// Column of the rightmost non-background pixel of the glyph's rows, plus 2;
// 0 for an empty glyph. Column 0 does not count. Rows below the image read
// as colour 0, so when 0 is not the background they fill every column.
int64_t measure_glyph(const Font& f, size_t index) {
    gdImagePtr im = f.image.get();
    const int64_t top = static_cast<int64_t>(index) * f.cell_height + 1;
    const int64_t bottom = top + f.cell_height - 2;
    const int transparent = gdImageGetTransparent(im);
    const int64_t width = gdImageSX(im), height = gdImageSY(im);
    if (top > bottom || width < 2) return 0;
    if (bottom >= height && transparent != 0) return width + 1;
    const int64_t last = std::min(bottom, height - 1);
    for (int64_t x = width - 1; x >= 1; --x)
        for (int64_t y = top; y <= last; ++y)
            if (gdImageGetPixel(im, static_cast<int>(x), static_cast<int>(y)) != transparent)
                return x + 2;
    return 0;
}

int64_t advance_of(Font& f, unsigned char c) {
    if (!f.width_known[c]) {
        size_t index = glyph_index(f, c);
        f.widths[c] = index == 0 ? f.space_width : measure_glyph(f, index);
        f.width_known[c] = true;
    }
    return f.widths[c];
}

// Copies the glyph with its top-left corner at (x, y), background pixels
// left out. Only the part inside the picture is copied, so coordinates near
// the int range stay out of libgd.
void draw_glyph(gdImagePtr dst, const Font& f, size_t index, int64_t width, int64_t x, int64_t y) {
    const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    const int64_t x1 = std::min<int64_t>(x + width, gdImageSX(dst));
    const int64_t y1 = std::min<int64_t>(y + f.cell_height - 1, gdImageSY(dst));
    if (x0 >= x1 || y0 >= y1) return;
    int64_t src_y = static_cast<int64_t>(index) * f.cell_height + 1 + (y0 - y);
    // Rows past the font image read alike wherever they start.
    src_y = std::min<int64_t>(src_y, gdImageSY(f.image.get()));
    gdImageCopy(dst, f.image.get(), static_cast<int>(x0), static_cast<int>(y0),
                static_cast<int>(x0 - x), static_cast<int>(src_y), static_cast<int>(x1 - x0),
                static_cast<int>(y1 - y0));
}

void draw_text(gdImagePtr im, Font& f, int64_t spacing, int64_t x, int64_t y,
               std::string_view text) {
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const size_t index = glyph_index(f, c);
        const int64_t width = advance_of(f, c);
        if (index != 0) draw_glyph(im, f, index, width, x, y);
        x += spacing != 0 ? spacing : width;
    }
}

// Carries out the command text on the template; false when a text line
// finds no font.
bool run_commands(gdImagePtr im, Font& font, std::string_view commands) {
    Cursor cur(commands);
    std::string_view line;
    while (str_next_field(cur, '\n', line)) {
        if (line.empty()) continue;
        std::string_view rest = line;
        std::string_view kind = next_field(rest);
        if (kind == "replace_color") {
            std::string_view from_colour = next_field(rest);
            std::string_view to_colour = next_field(rest);
            std::vector<Point> polygon = parse_vertices(next_field(rest));
            const int to = colour_index(im, to_colour, true);
            const int from = colour_index(im, from_colour, false);
            recolour_polygon(im, polygon, from, to);
            continue;
        }
        if (!font.image) return false;
        const int64_t spacing = str_to_int(kind);
        const int64_t x = str_to_int(next_field(rest));
        const int64_t y = str_to_int(next_field(rest));
        draw_text(im, font, spacing, x, y, rest);
    }
    return true;
}

/*
** ^gif_template[template;commands], ^gif_template[template;commands;file]:
** the template GIF with the commands carried out: "replace_color", FROM,
** TO, x1,y1,x2,y2,... recolours the FROM pixels inside the polygon; any
** other line, SPACING, X, Y, text, draws the text with the font that the
** `font` macro describes (image path; cell height, tab, space width;
** alphabet). Without a file the picture is the whole response, else it goes
** into the file and the page goes on. A template that does not load, or a
** text line without a font, gives a transparent 1 x 1 picture instead.
*/
void op_gif_template(Args& a, std::string& out) {
    std::string font_text;
    call_macro("font", font_text);
    Font font;
    Cursor cur(font_text);
    std::string_view font_path, metrics;
    str_next_field(cur, '\n', font_path);
    str_next_field(cur, '\n', metrics);
    std::string_view alphabet;
    str_next_field(cur, '\n', alphabet);
    font.alphabet = alphabet;
    size_t tab = metrics.find('\t');
    font.cell_height = str_to_int(metrics.substr(0, tab));
    font.space_width = tab == std::string_view::npos ? 0 : str_to_int(metrics.substr(tab + 1));

    const std::string template_file = resolve_path(a[0]);
    const std::string font_file = resolve_path(font_path);

    const bool to_response = a.argc <= 2;
    int fd = -1;
    if (to_response) {
        // Once the response has begun no limit may cut it in half.
        request_limits_off();
        write_out("Content-type: image/gif\n\n");
    } else {
        fd = create_file(resolve_path(a[2]));
        if (fd < 0) {
            page_error(out, "[gif_template: write error]");
            return;
        }
    }

    font.image = load_gif(font_file);
    Image picture = load_gif(template_file);

    std::string_view gif(reinterpret_cast<const char*>(FALLBACK_GIF), sizeof FALLBACK_GIF);
    std::unique_ptr<void, void (*)(void*)> encoded(nullptr, gdFree);
    if (picture && run_commands(picture.get(), font, a.argc >= 2 ? a[1] : std::string_view())) {
        int size = 0;
        encoded.reset(gdImageGifPtr(picture.get(), &size));
        if (encoded && size > 0) gif = std::string_view(static_cast<const char*>(encoded.get()), size);
    }

    if (to_response) {
        write_out(gif);
        std::fflush(stdout);
        g_state.print_response = false;
        return;
    }
    bool written = write_all(fd, gif);
    if (::close(fd) != 0) written = false;
    // A picture cut short must not pass for a good one.
    if (!written) page_error(out, "[gif_template: write error]");
}

const OperatorEntry OPERATORS[] = {
    {"gif_template", op_gif_template, 0, EXPANDED | FILES | OUTPUT},
};

}  // namespace

void register_gif() { register_operators(OPERATORS); }
