#include "icon.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <fstream>

#include "foundations/text.hpp"

namespace tovmira {
namespace {

struct Rgb {
  double r, g, b;
};
constexpr Rgb rgb(uint32_t hex) {
  return {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0};
}
constexpr std::array<Rgb, 3> STATE_COLOUR = {rgb(0x8A93A3), rgb(0xFFB300), rgb(0x3DDC84)};

struct Geometry {
  double R, half_width, vertex_dot, vertex_ring, centre_dot, centre_ring;
};
constexpr Geometry LARGE{0.31, 0.021, 0.062, 0.082, 0.115, 0.145};
constexpr Geometry SMALL{0.30, 0.0425, 0.105, 0.125, 0.16, 0.19};

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double len2 = dx * dx + dy * dy;
  double t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0.0;
  t = clamp01(t);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

struct Px {
  double r = 0, g = 0, b = 0, a = 0;
  void over(double c, const Rgb& col) {
    r = c * col.r + (1 - c) * r;
    g = c * col.g + (1 - c) * g;
    b = c * col.b + (1 - c) * b;
    a = c * 1.0 + (1 - c) * a;
  }
};

uint8_t to_byte(double v) { return static_cast<uint8_t>(std::clamp(v * 255.0 + 0.5, 0.0, 255.0)); }

uint32_t crc32(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (auto part : {a, b})
    for (uint8_t x : part) c = table[(c ^ x) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void put_le16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  put_le16(out, v & 0xFFFF);
  put_le16(out, v >> 16);
}

std::vector<uint8_t> icon_png(uint32_t size, IconState state, bool rounded) {
  return encode_png(size, size, render_icon(size, state, rounded));
}

}  // namespace

std::vector<uint8_t> render_icon(uint32_t size, IconState state, bool rounded) {
  const uint32_t n = size;
  std::vector<uint8_t> out(static_cast<std::size_t>(n) * n * 4, 0);
  if (n == 0) return out;
  const Geometry& g = n >= 25 ? LARGE : SMALL;
  const double h = std::sqrt(3.0) / 2.0;
  const double R = g.R;
  const std::array<std::array<double, 2>, 6> v = {{{0.5, 0.5 - R},
                                                   {0.5 - h * R, 0.5 - R / 2},
                                                   {0.5 - h * R, 0.5 + R / 2},
                                                   {0.5, 0.5 + R},
                                                   {0.5 + h * R, 0.5 + R / 2},
                                                   {0.5 + h * R, 0.5 - R / 2}}};
  const double N = n;
  auto cover = [N](double d, double r) { return clamp01(0.5 - (d - r) * N); };
  const Rgb top = rgb(0x173F5F), bottom = rgb(0x0B1A2A);
  const Rgb line = rgb(0x2EC4B6), ring = rgb(0x0B1A2A), dot = rgb(0xEAF4FF);
  const Rgb centre = STATE_COLOUR[static_cast<int>(state) % 3];
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < n; ++j) {
      const double x = (j + 0.5) / N, y = (i + 0.5) / N;
      double s;
      if (rounded) {
        const double qx = std::abs(x - 0.5) - 0.28, qy = std::abs(y - 0.5) - 0.28;
        s = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - 0.2;
      } else {
        s = std::hypot(x - 0.5, y - 0.5) - 0.48;
      }
      const double cb = clamp01(0.5 - s * N);
      double d = 1e9, dv = 1e9;
      for (int k = 0; k < 6; ++k) {
        const auto& a = v[k];
        const auto& b = v[(k + 1) % 6];
        d = std::min(d, segment_distance(x, y, a[0], a[1], b[0], b[1]));
        d = std::min(d, segment_distance(x, y, a[0], a[1], 0.5, 0.5));
        dv = std::min(dv, std::hypot(x - a[0], y - a[1]));
      }
      const double dc = std::hypot(x - 0.5, y - 0.5);
      const double cl = clamp01(cover(d, g.half_width) * 0.95);
      Px p;
      const Rgb grad{top.r + y * (bottom.r - top.r), top.g + y * (bottom.g - top.g),
                     top.b + y * (bottom.b - top.b)};
      p.r = cb * grad.r;
      p.g = cb * grad.g;
      p.b = cb * grad.b;
      p.a = cb;
      p.over(cl, line);
      p.over(cover(dv, g.vertex_ring), ring);
      p.over(cover(dv, g.vertex_dot), dot);
      p.over(cover(dc, g.centre_ring), ring);
      p.over(cover(dc, g.centre_dot), centre);
      uint8_t* o = &out[(static_cast<std::size_t>(i) * n + j) * 4];
      o[0] = to_byte(p.r);
      o[1] = to_byte(p.g);
      o[2] = to_byte(p.b);
      o[3] = to_byte(p.a);
    }
  }
  for (std::size_t k = 0; k < out.size(); k += 4) {
    const uint8_t A = out[k + 3];
    if (A == 0) continue;
    for (int c = 0; c < 3; ++c) {
      const double un = std::min((out[k + c] / 255.0) / (A / 255.0), 1.0);
      out[k + c] = to_byte(un);
    }
  }
  return out;
}

void png_write_chunk(std::vector<uint8_t>& out, std::string_view type, std::span<const uint8_t> data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  const std::array<uint8_t, 4> t = {static_cast<uint8_t>(type[0]), static_cast<uint8_t>(type[1]),
                                    static_cast<uint8_t>(type[2]), static_cast<uint8_t>(type[3])};
  out.insert(out.end(), t.begin(), t.end());
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, crc32(t, data));
}

std::vector<uint8_t> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  std::vector<uint8_t> raw;
  raw.reserve((row + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    const std::size_t at = y * row;
    if (at + row <= rgba.size()) raw.insert(raw.end(), rgba.begin() + at, rgba.begin() + at + row);
    else raw.resize(raw.size() + row, 0);  // a short buffer is padded, never overread
  }
  std::vector<uint8_t> z = {0x78, 0x01};
  std::size_t at = 0;
  do {
    const std::size_t len = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + len == raw.size();
    z.push_back(last ? 1 : 0);
    put_le16(z, static_cast<uint32_t>(len));
    put_le16(z, static_cast<uint32_t>(~len & 0xFFFF));
    z.insert(z.end(), raw.begin() + at, raw.begin() + at + len);
    at += len;
  } while (at < raw.size());
  uint32_t a = 1, b = 0;
  for (uint8_t x : raw) {
    a = (a + x) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(z, (b << 16) | a);

  std::vector<uint8_t> out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  png_write_chunk(out, "IHDR", ihdr);
  png_write_chunk(out, "IDAT", z);
  png_write_chunk(out, "IEND", {});
  return out;
}

std::vector<uint8_t> encode_ico() {
  constexpr std::array<uint32_t, 7> sizes = {16, 24, 32, 48, 64, 128, 256};
  std::vector<std::vector<uint8_t>> pngs;
  for (uint32_t s : sizes) pngs.push_back(icon_png(s, IconState::on, true));
  std::vector<uint8_t> out;
  put_le16(out, 0);
  put_le16(out, 1);
  put_le16(out, sizes.size());
  uint32_t offset = 6 + 16 * sizes.size();
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    const uint8_t dim = sizes[k] >= 256 ? 0 : static_cast<uint8_t>(sizes[k]);
    out.insert(out.end(), {dim, dim, 0, 0});
    put_le16(out, 1);
    put_le16(out, 32);
    put_le32(out, static_cast<uint32_t>(pngs[k].size()));
    put_le32(out, offset);
    offset += static_cast<uint32_t>(pngs[k].size());
  }
  for (const auto& p : pngs) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string icon_svg_text() {
  static const char* V[6][2] = {{"50.00", "19.00"}, {"23.15", "34.50"}, {"23.15", "65.50"},
                                {"50.00", "81.00"}, {"76.85", "65.50"}, {"76.85", "34.50"}};
  std::string s;
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\" width=\"512\" height=\"512\">\n";
  s += "<defs><linearGradient id=\"g\" x1=\"0\" y1=\"0\" x2=\"0\" y2=\"1\"><stop offset=\"0\" "
       "stop-color=\"#173F5F\"/><stop offset=\"1\" stop-color=\"#0B1A2A\"/></linearGradient></defs>\n";
  s += "<rect x=\"2\" y=\"2\" width=\"96\" height=\"96\" rx=\"20\" fill=\"url(#g)\"/>\n";
  s += "<g stroke=\"#2EC4B6\" stroke-width=\"4.2\" stroke-linecap=\"round\">\n";
  auto line = [&](int a, const char* bx, const char* by) {
    s += strf("<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\"/>\n", V[a][0], V[a][1], bx, by);
  };
  for (int k = 1; k <= 5; ++k) {
    line(k - 1, V[k][0], V[k][1]);
    line(k - 1, "50", "50");
  }
  line(5, V[0][0], V[0][1]);
  line(5, "50", "50");
  s += "</g>\n";
  for (int k = 0; k < 6; ++k)
    s += strf("<circle cx=\"{}\" cy=\"{}\" r=\"8.2\" fill=\"#0B1A2A\"/><circle cx=\"{}\" cy=\"{}\" "
              "r=\"6.2\" fill=\"#EAF4FF\"/>\n",
              V[k][0], V[k][1], V[k][0], V[k][1]);
  s += "<circle cx=\"50\" cy=\"50\" r=\"14.5\" fill=\"#0B1A2A\"/><circle cx=\"50\" cy=\"50\" "
       "r=\"11.5\" fill=\"#3DDC84\"/>\n";
  s += "</svg>\n";
  return s;
}

std::expected<void, std::string> export_icons(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(strf("export icons: {}", ec.message()));
  auto write = [&](const std::string& name, std::string_view bytes) -> std::expected<void, std::string> {
    std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
    if (f) f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (f) f.close();
    if (!f) {
      const std::string why = std::error_code(errno ? errno : EIO, std::generic_category()).message();
      return std::unexpected(strf("export icons: {}: {}", (dir / name).string(), why));
    }
    return {};
  };
  auto as_text = [](const std::vector<uint8_t>& b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  for (uint32_t s : {16u, 24u, 32u, 48u, 64u, 128u, 256u, 512u})
    if (auto r = write(strf("icon-{}.png", s), as_text(icon_png(s, IconState::on, true))); !r) return r;
  if (auto r = write("icon.png", as_text(icon_png(256, IconState::on, true))); !r) return r;
  if (auto r = write("icon.ico", as_text(encode_ico())); !r) return r;
  if (auto r = write("icon.svg", icon_svg_text()); !r) return r;
  const std::pair<const char*, IconState> tray[] = {
      {"on", IconState::on}, {"busy", IconState::busy}, {"off", IconState::off}};
  for (const auto& [word, st] : tray)
    if (auto r = write(strf("tray-{}.png", word), as_text(icon_png(64, st, false))); !r) return r;
  return {};
}

}  // namespace tovmira
