// NIFJPEGTables.cpp - the built-in quantisation and Huffman tables and the zigzag order.
#include <array>
#include <cstdint>

#include "NIFJPEGImage.h"

namespace {

// Zigzag position -> natural (row-by-row) index.
constexpr std::array<uint8_t, 64> kNaturalOfZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Turns a position-to-index order into its index-to-position inverse. The order must hold each of
// 0 to 63 once: a duplicate would leave some other index at 0, and a larger value would index past
// the array.
constexpr std::array<uint8_t, 64> invert(const std::array<uint8_t, 64>& order) {
  std::array<uint8_t, 64> inverse{};
  for (uint8_t position = 0; position < 64; ++position) {
    // Position 2 of the zigzag holds natural index 8, so inverse[8] becomes 2; index 7, the end of
    // the first row, lands at 28.
    inverse[order[position]] = position;
  }
  return inverse;
}

// Builds a table from the number of codes per length and the symbols in order of increasing code
// length. symbolCount must equal the sum of counts; nothing here checks it.
constexpr NIFJPEGHUFFTable makeHuffman(const std::array<uint8_t, 16>& counts,
                                       const uint8_t* symbols, int symbolCount) {
  // Zeroes the whole table first, so bits[0] and the values past symbolCount stay 0.
  NIFJPEGHUFFTable table{};
  for (int n = 0; n < 16; ++n) {
    // counts[0] is for 1-bit codes, while bits is indexed by the code length itself, hence the
    // shift by one.
    table.bits[n + 1] = counts[n];
  }
  for (int i = 0; i < symbolCount; ++i) {
    table.values[i] = symbols[i];
  }
  return table;
}

// Each symbol is a DC difference's size in bits. With the counts passed below, 1 and 2 get 2-bit
// codes, 0, 3 and 4 get 3-bit codes, and 9 to 11 get 9-bit codes.
constexpr uint8_t kDC1Symbols[] = {1, 2, 0, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// Each symbol packs a run of zero coefficients in the high four bits and the next coefficient's
// size in the low four: 17 is run 1, size 1. 0 ends the block and 240 skips sixteen zeros. The
// order decides which code a symbol gets, so it can't be sorted.
constexpr uint8_t kAC1Symbols[] = {
    1,   0,   2,   17,  3,   33,  4,   18,  49,  65,  81,  97,  113, 5,   19,  34,  129, 145,
    161, 50,  177, 193, 240, 20,  66,  82,  209, 6,   35,  98,  114, 225, 51,  241, 21,  130,
    146, 178, 36,  67,  83,  115, 162, 52,  99,  194, 22,  131, 37,  179, 210, 7,   53,  68,
    84,  100, 116, 147, 163, 226, 195, 242, 23,  69,  85,  132, 148, 164, 38,  101, 117, 180,
    211, 8,   9,   10,  24,  25,  26,  39,  40,  41,  42,  54,  55,  56,  57,  58,  70,  71,
    72,  73,  74,  86,  87,  88,  89,  90,  102, 103, 104, 105, 106, 118, 119, 120, 121, 122,
    133, 134, 135, 136, 137, 138, 149, 150, 151, 152, 153, 154, 165, 166, 167, 168, 169, 170,
    181, 182, 183, 184, 185, 186, 196, 197, 198, 199, 200, 201, 202, 212, 213, 214, 215, 216,
    217, 218, 227, 228, 229, 230, 231, 232, 233, 234, 243, 244, 245, 246, 247, 248, 249, 250};
static_assert(sizeof(kAC1Symbols) == 162);

}  // namespace

// Computed from constants, so it is ready before any dynamic initialiser runs.
const std::array<uint8_t, 64> kNIFJPEGZigzagOfNatural = invert(kNaturalOfZigzag);

const NIFJPEGQuantTable kNIFJPEGTableQ1 = {0,
                                           {2, 2, 2, 2, 2, 3, 3, 4,  //
                                            2, 2, 2, 2, 2, 3, 3, 4,  //
                                            2, 2, 2, 3, 3, 3, 4, 4,  //
                                            2, 2, 3, 3, 4, 4, 5, 5,  //
                                            2, 2, 3, 4, 4, 5, 6, 6,  //
                                            3, 3, 3, 4, 5, 6, 7, 8,  //
                                            3, 3, 4, 5, 6, 7, 8, 9,  //
                                            4, 4, 4, 5, 6, 8, 9, 11}};

// The largest step is 253, so every entry fits the 8-bit form of a DQT segment.
const NIFJPEGQuantTable kNIFJPEGTableQ2Y = {0,
                                            {9,  9,  9,  12, 16, 22,  30,  39,   //
                                             9,  9,  11, 14, 18, 24,  32,  42,   //
                                             9,  11, 15, 20, 24, 31,  39,  49,   //
                                             12, 14, 20, 27, 34, 42,  52,  65,   //
                                             16, 18, 24, 34, 46, 58,  73,  90,   //
                                             22, 24, 31, 42, 58, 79,  102, 130,  //
                                             30, 32, 39, 52, 73, 102, 139, 184,  //
                                             39, 42, 49, 65, 90, 130, 184, 253}};

// No step is smaller than its counterpart in kNIFJPEGTableQ2Y; the largest, 255, is the limit for
// 8-bit entries.
const NIFJPEGQuantTable kNIFJPEGTableQ2C = {0,
                                            {9,  9,  9,  12, 17, 23,  31,  41,   //
                                             9,  9,  11, 14, 19, 25,  33,  43,   //
                                             9,  11, 16, 20, 25, 32,  40,  52,   //
                                             12, 14, 20, 28, 35, 44,  54,  68,   //
                                             17, 19, 25, 35, 48, 61,  77,  96,   //
                                             23, 25, 32, 44, 61, 83,  109, 139,  //
                                             31, 33, 40, 54, 77, 109, 149, 198,  //
                                             41, 43, 52, 68, 96, 139, 198, 255}};

// The counts add up to 12, the number of symbols passed.
const NIFJPEGHUFFTable kNIFJPEGTableDC1 =
    makeHuffman({0, 2, 3, 1, 1, 1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0}, kDC1Symbols, 12);

// 35 codes of 2 to 12 bits plus 127 of 16 bits make 162. They leave just the all-ones 16-bit code
// unused, which JPEG reserves.
const NIFJPEGHUFFTable kNIFJPEGTableAC1 =
    makeHuffman({0, 1, 3, 2, 4, 3, 6, 4, 4, 5, 1, 2, 0, 0, 0, 127}, kAC1Symbols, 162);
