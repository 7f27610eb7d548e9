// nifexif: the image library on the command line.
//   nifexif info FILE    key: value lines about the file
//   nifexif tags FILE...    one tab-separated line per tag (several files: a FILE line each)
//   nifexif rotate [--rotation 0|1|2|3] [--no-trim] IN OUT    a losslessly turned copy
//   nifexif thumbnail IN OUT    the EXIF thumbnail as a JPEG file
//   nifexif convert IN OUT      an upright JPEG copy of a JPEG, PNG, GIF, TIFF, WebP or HEIF picture
//   nifexif audio extract FILE OUT | audio insert FILE AUDIO | audio delete FILE
//   nifexif screennail delete FILE
//   nifexif extended extract FILE OUT | extended create FILE
#include <csignal>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "Commands.h"
#include "HugePages.h"
#include "NIFOutputFile.h"

int main(int argc, char** argv) {
  // A rotation holds the whole picture's coefficients; the other commands are mostly start-up.
  if (argc > 1 && std::string_view(argv[1]) == "rotate") nifexif::useHugePagesForLargeBuffers(argv);
  CLI::App app{"Reads JPEG (EXIF, FlashPix extensions) and TIFF metadata"};
  app.require_subcommand(1);
  std::string infoPath;
  std::vector<std::string> tagsPaths;
  CLI::App* info = app.add_subcommand("info", "type, geometry, orientation, thumbnail, FlashPix entries");
  info->add_option("FILE", infoPath, "JPEG or TIFF file")->required();
  CLI::App* tags = app.add_subcommand("tags", "every tag of every directory");
  tags->add_option("FILE", tagsPaths, "JPEG or TIFF files")->required();
  std::string rotateIn;
  std::string rotateOut;
  int rotation = 0;
  bool noTrim = false;
  CLI::App* rotate = app.add_subcommand("rotate", "write a losslessly turned copy");
  rotate->add_option("--rotation", rotation,
                     "0: as the orientation tag says (default); 1, 2, 3: clockwise quarter turns")
      ->check(CLI::Range(0, 3));
  rotate->add_flag("--no-trim", noTrim, "refuse a turn that would drop partial edge blocks");
  rotate->add_option("IN", rotateIn, "JPEG file")->required();
  rotate->add_option("OUT", rotateOut, "the copy to write")->required();
  std::string thumbnailIn;
  std::string thumbnailOut;
  CLI::App* thumbnail = app.add_subcommand("thumbnail", "write the EXIF thumbnail as a JPEG file");
  thumbnail->add_option("IN", thumbnailIn, "EXIF JPEG file")->required();
  thumbnail->add_option("OUT", thumbnailOut, "the JPEG file to write")->required();
  std::string convertIn;
  std::string convertOut;
  CLI::App* convert = app.add_subcommand("convert", "write an upright JPEG copy of a picture");
  convert->add_option("IN", convertIn, "JPEG, PNG, GIF, TIFF, WebP or HEIF file")->required();
  convert->add_option("OUT", convertOut, "the JPEG file to write")->required();
  // FlashPix data: two-word commands.
  std::string fpxFile;
  std::string fpxOther;
  CLI::App* audio = app.add_subcommand("audio", "the audio annotation of an EXIF JPEG");
  audio->require_subcommand(1);
  CLI::App* audioExtract = audio->add_subcommand("extract", "write the audio to a file");
  audioExtract->add_option("FILE", fpxFile, "EXIF JPEG file")->required();
  audioExtract->add_option("OUT", fpxOther, "the audio file to write")->required();
  CLI::App* audioInsert = audio->add_subcommand("insert", "put a file's bytes in as the audio");
  audioInsert->add_option("FILE", fpxFile, "EXIF JPEG file, rewritten in place")->required();
  audioInsert->add_option("AUDIO", fpxOther, "the audio data")->required();
  CLI::App* audioDelete = audio->add_subcommand("delete", "remove the audio");
  audioDelete->add_option("FILE", fpxFile, "EXIF JPEG file, rewritten in place")->required();
  CLI::App* screennail = app.add_subcommand("screennail", "the FlashPix screen nail");
  screennail->require_subcommand(1);
  CLI::App* screennailDelete = screennail->add_subcommand("delete", "remove the screen nail");
  screennailDelete->add_option("FILE", fpxFile, "EXIF JPEG file, rewritten in place")->required();
  CLI::App* extended = app.add_subcommand("extended", "the extended image data (a larger preview)");
  extended->require_subcommand(1);
  CLI::App* extendedExtract = extended->add_subcommand("extract", "write it as a JPEG file");
  extendedExtract->add_option("FILE", fpxFile, "EXIF JPEG file")->required();
  extendedExtract->add_option("OUT", fpxOther, "the JPEG file to write")->required();
  CLI::App* extendedCreate =
      extended->add_subcommand("create", "make it from the picture (at most 640x480)");
  extendedCreate->add_option("FILE", fpxFile, "EXIF JPEG file, rewritten in place")->required();
  CLI11_PARSE(app, argc, argv);

  std::ios::sync_with_stdio(false);
  // Interrupted, nothing is left behind: no temporary, no converter still running. A reader of a
  // FIFO output that goes away is a write error, not the end of the program.
  NIFOutputFile::installSignalCleanup(forwardSignalToConverter);
  std::signal(SIGPIPE, SIG_IGN);
  if (info->parsed()) return runInfo(infoPath, std::cout, std::cerr);
  if (thumbnail->parsed()) return runThumbnail(thumbnailIn, thumbnailOut, std::cout, std::cerr);
  if (convert->parsed()) {
    return runConvert(convertIn, convertOut, converterBesideProgram(), std::cout, std::cerr);
  }
  if (rotate->parsed()) {
    return runRotate(rotateIn, rotateOut, rotation, !noTrim, std::cout, std::cerr);
  }
  if (audioExtract->parsed()) return runAudioExtract(fpxFile, fpxOther, std::cout, std::cerr);
  if (audioInsert->parsed()) return runAudioInsert(fpxFile, fpxOther, std::cout, std::cerr);
  if (audioDelete->parsed()) return runAudioDelete(fpxFile, std::cout, std::cerr);
  if (screennailDelete->parsed()) return runScreenNailDelete(fpxFile, std::cout, std::cerr);
  if (extendedExtract->parsed()) return runExtendedExtract(fpxFile, fpxOther, std::cout, std::cerr);
  if (extendedCreate->parsed()) return runExtendedCreate(fpxFile, std::cout, std::cerr);
  return runTagsOfFiles(tagsPaths, std::cout, std::cerr);
}
