#pragma once

// A picture of what an X screen shows, taken as another client (no help from the program on it),
// written as a PNG: for tests whose program has no test hook, such as the lock the service starts.

#include <xcb/xcb.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kavlo::lock::test {

namespace detail {

inline void chunk(std::ofstream& out, const char* type, const std::vector<unsigned char>& data) {
    const auto be32 = [&](std::uint32_t v) {
        const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                    static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
        out.write(reinterpret_cast<const char*>(b), 4);
    };
    be32(static_cast<std::uint32_t>(data.size()));
    out.write(type, 4);
    if (!data.empty()) out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    be32(static_cast<std::uint32_t>(crc));
}

}  // namespace detail

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;  // rows top to bottom, three bytes a pixel
};

// What X screen `display` (":N" or ":N.S") shows in the area (all of it when `width` is 0); none
// when it cannot be read.
inline std::optional<Picture> takePicture(const std::string& display, int left = 0, int top = 0, int width = 0,
                                          int height = 0) {
    int number = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &number);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return std::nullopt;
    }
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < number && roots.rem; ++i) xcb_screen_next(&roots);
    if (!roots.rem) {
        xcb_disconnect(c);
        return std::nullopt;
    }
    const xcb_screen_t* screen = roots.data;
    Picture picture;
    picture.width = width > 0 ? width : screen->width_in_pixels;
    picture.height = width > 0 ? height : screen->height_in_pixels;
    if (width <= 0) left = top = 0;
    picture.rgb.reserve(static_cast<std::size_t>(picture.height) * 3 * static_cast<std::size_t>(picture.width));
    bool ok = true;
    // A band of rows at a time: one request of the whole screen may exceed the request size.
    for (int row = 0; row < picture.height && ok; row += 64) {
        const int rows = std::min(64, picture.height - row);
        auto reply =
            xcb_get_image_reply(c,
                                xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<int16_t>(left),
                                              static_cast<int16_t>(top + row), static_cast<uint16_t>(picture.width),
                                              static_cast<uint16_t>(rows), ~0u),
                                nullptr);
        if (!reply || reply->depth != 24 || xcb_get_image_data_length(reply) < 4 * picture.width * rows) {
            ok = false;
        } else {
            const uint8_t* data = xcb_get_image_data(reply);
            for (int i = 0; i < picture.width * rows; ++i) {
                const uint8_t* p = data + 4 * static_cast<std::size_t>(i);
                picture.rgb.insert(picture.rgb.end(), {p[2], p[1], p[0]});
            }
        }
        std::free(reply);
    }
    xcb_disconnect(c);
    if (!ok) return std::nullopt;
    return picture;
}

inline bool savePng(const Picture& picture, const std::string& path) {
    std::vector<unsigned char> raw;
    const std::size_t stride = 3 * static_cast<std::size_t>(picture.width);
    for (int y = 0; y < picture.height; ++y) {
        raw.push_back(0);  // no filter
        raw.insert(raw.end(), picture.rgb.begin() + static_cast<std::ptrdiff_t>(y * stride),
                   picture.rgb.begin() + static_cast<std::ptrdiff_t>((y + 1) * stride));
    }
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> packed(packedSize);
    if (compress(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size())) != Z_OK) return false;
    packed.resize(packedSize);
    std::ofstream out(path, std::ios::binary);
    const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    out.write(reinterpret_cast<const char*>(signature), 8);
    std::vector<unsigned char> header(13, 0);
    for (int i = 0; i < 4; ++i) {
        header[i] = static_cast<unsigned char>(static_cast<std::uint32_t>(picture.width) >> (24 - 8 * i));
        header[4 + i] = static_cast<unsigned char>(static_cast<std::uint32_t>(picture.height) >> (24 - 8 * i));
    }
    header[8] = 8;  // bits per channel
    header[9] = 2;  // RGB
    detail::chunk(out, "IHDR", header);
    detail::chunk(out, "IDAT", packed);
    detail::chunk(out, "IEND", {});
    return static_cast<bool>(out);
}

// The whole of X screen `display` into `path`; false when it cannot be read or written.
inline bool saveScreenPicture(const std::string& display, const std::string& path) {
    const auto picture = takePicture(display);
    return picture && savePng(*picture, path);
}

}  // namespace kavlo::lock::test
