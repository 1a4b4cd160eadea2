// The tray's pictures, drawn from one design: a hexagon of six nodes joined to each other and
// to a centre node whose colour tells the connection state. Writers for PNG (uncompressed),
// ICO and the SVG version, and the --export-icons command.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovmira {

enum class IconState : uint8_t { off = 0, busy = 1, on = 2 };

// size*size RGBA pixels, rows top to bottom, straight alpha.
std::vector<uint8_t> render_icon(uint32_t size, IconState state, bool rounded);

// A PNG file of width*height RGBA pixels (stored zlib blocks, no filter).
std::vector<uint8_t> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);
void png_write_chunk(std::vector<uint8_t>& out, std::string_view type, std::span<const uint8_t> data);
// The seven sizes 16 to 256 px, state on, rounded square, as PNG entries.
std::vector<uint8_t> encode_ico();
std::string icon_svg_text();

// Writes the icon files into `dir` (created with its parents); the error text on the first
// failure ("export icons" and the system's text).
std::expected<void, std::string> export_icons(const std::filesystem::path& dir);

}  // namespace tovmira
