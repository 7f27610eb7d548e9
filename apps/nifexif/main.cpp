// nifexif: the image library on the command line.
//   nifexif info FILE    key: value lines about the file
//   nifexif tags FILE    one tab-separated line per tag
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "Commands.h"

int main(int argc, char** argv) {
  CLI::App app{"Reads JPEG (EXIF, FlashPix extensions) and TIFF metadata"};
  app.require_subcommand(1);
  std::string infoPath;
  std::string tagsPath;
  CLI::App* info = app.add_subcommand("info", "type, geometry, orientation, thumbnail, FlashPix entries");
  info->add_option("FILE", infoPath, "JPEG or TIFF file")->required();
  CLI::App* tags = app.add_subcommand("tags", "every tag of every directory");
  tags->add_option("FILE", tagsPath, "JPEG or TIFF file")->required();
  CLI11_PARSE(app, argc, argv);

  std::ios::sync_with_stdio(false);
  if (info->parsed()) return runInfo(infoPath, std::cout, std::cerr);
  return runTags(tagsPath, std::cout, std::cerr);
}
