// Build-time tool: writes the program's icon MAINICON, one 32 x 32 image in 16 colours (4 bits
// per pixel, with the AND mask that makes its ground transparent), as an .ico file.
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kSize = 32;

// Indexes into the standard 16-colour palette below.
constexpr std::uint8_t kBlack = 0;
constexpr std::uint8_t kYellow = 11;
constexpr std::uint8_t kBlue = 12;

struct Rgb {
    std::uint8_t red, green, blue;
};

constexpr std::array<Rgb, 16> kPalette = {{
    {0, 0, 0},
    {128, 0, 0},
    {0, 128, 0},
    {128, 128, 0},
    {0, 0, 128},
    {128, 0, 128},
    {0, 128, 128},
    {192, 192, 192},
    {128, 128, 128},
    {255, 0, 0},
    {0, 255, 0},
    {255, 255, 0},
    {0, 0, 255},
    {255, 0, 255},
    {0, 255, 255},
    {255, 255, 255},
}};

// Three blue blocks standing for the outputs, joined by a yellow band that also runs off to
// the left edge; everything else is ground.
enum class Pixel { Ground, Blue, Yellow };

Pixel PixelAt(int column, int row) {
    const bool inBlock = (column >= 2 && column <= 9) || (column >= 13 && column <= 20) ||
                         (column >= 24 && column <= 31);
    if (inBlock && row >= 7 && row <= 21) {
        return Pixel::Blue;
    }
    if (row >= 12 && row <= 15) {
        return Pixel::Yellow;
    }
    return Pixel::Ground;
}

void Put16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(std::uint8_t(value));
    out.push_back(std::uint8_t(value >> 8));
}

void Put32(std::vector<std::uint8_t>& out, unsigned value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

std::vector<std::uint8_t> BuildIcon() {
    constexpr unsigned kHeaderSize = 40;
    constexpr unsigned kColourBytes = 16 * 4;
    constexpr unsigned kColourRow = kSize / 2;  // two pixels a byte, already 4-byte aligned
    constexpr unsigned kMaskRow = kSize / 8;    // one bit a pixel, already 4-byte aligned
    constexpr unsigned kImageOffset = 6 + 16;   // after the directory and its one entry
    constexpr unsigned kBitmapSize = kHeaderSize + kColourBytes + (kColourRow + kMaskRow) * kSize;

    std::vector<std::uint8_t> out;
    // Icon directory: reserved, type 1 (icon), one image.
    Put16(out, 0);
    Put16(out, 1);
    Put16(out, 1);
    // Its entry: width, height, colours, reserved, planes, bits per pixel, size, offset.
    out.push_back(kSize);
    out.push_back(kSize);
    out.push_back(16);
    out.push_back(0);
    Put16(out, 1);
    Put16(out, 4);
    Put32(out, kBitmapSize);
    Put32(out, kImageOffset);
    // Bitmap header; the height counts the colour image and the mask together.
    Put32(out, kHeaderSize);
    Put32(out, kSize);
    Put32(out, kSize * 2);
    Put16(out, 1);
    Put16(out, 4);
    Put32(out, 0);  // no compression
    Put32(out, (kColourRow + kMaskRow) * kSize);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 16);
    Put32(out, 0);
    for (const Rgb& colour : kPalette) {
        out.push_back(colour.blue);
        out.push_back(colour.green);
        out.push_back(colour.red);
        out.push_back(0);
    }
    // Rows are stored from the bottom up, in both the colour image and the mask.
    for (int row = kSize - 1; row >= 0; --row) {
        for (int column = 0; column < kSize; column += 2) {
            auto index = [&](int x) {
                switch (PixelAt(x, row)) {
                    case Pixel::Blue:
                        return kBlue;
                    case Pixel::Yellow:
                        return kYellow;
                    case Pixel::Ground:
                        break;
                }
                return kBlack;
            };
            out.push_back(std::uint8_t(index(column) << 4 | index(column + 1)));
        }
    }
    for (int row = kSize - 1; row >= 0; --row) {
        for (int column = 0; column < kSize; column += 8) {
            std::uint8_t bits = 0;
            for (int bit = 0; bit < 8; ++bit) {
                if (PixelAt(column + bit, row) == Pixel::Ground) {
                    bits |= std::uint8_t(0x80 >> bit);
                }
            }
            out.push_back(bits);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.ico\n", argv[0]);
        return 2;
    }
    const std::vector<std::uint8_t> icon = BuildIcon();
    std::FILE* file = std::fopen(argv[1], "wb");
    if (!file) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(icon.data(), 1, icon.size(), file) == icon.size();
    if (std::fclose(file) != 0 || !written) {
        std::perror(argv[1]);
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
