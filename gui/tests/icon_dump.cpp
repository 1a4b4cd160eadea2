// Writes render_icon's pictures through encode_png for the image tests: icon_dump OUTDIR.
#include <cstdio>
#include <fstream>
#include <string>

#include "foundations/text.hpp"
#include "icon.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  using tovmira::IconState;
  const std::pair<const char*, IconState> states[] = {
      {"off", IconState::off}, {"busy", IconState::busy}, {"on", IconState::on}};
  for (const auto& [word, state] : states)
    for (bool rounded : {true, false})
      for (uint32_t n : {16u, 24u, 25u, 64u, 96u, 256u}) {
        const auto png = tovmira::encode_png(n, n, tovmira::render_icon(n, state, rounded));
        const std::string path =
            tovmira::strf("{}/{}-{}-{}.png", argv[1], word, rounded ? "rounded" : "circle", n);
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        if (!f) return 1;
      }
  std::ofstream svg(std::string(argv[1]) + "/icon.svg", std::ios::binary);
  svg << tovmira::icon_svg_text();
  return svg ? 0 : 1;
}
