// The cross-built Brotli and TurboJPEG, linked statically: a stream made by the build
// machine's Brotli decodes here, and a picture goes through TurboJPEG and back.

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// "صفحه‌ی اصلی، " three times without the last comma and space, compressed by the
// host's Brotli at quality 11.
constexpr uint8_t kHostStream[] = {0x1b, 0x47, 0x00, 0xf8, 0x1d, 0x09, 0x36, 0x2e, 0xf1, 0xf1, 0xac,
                                   0xdd, 0x12, 0x1b, 0x64, 0x3b, 0xb3, 0xb1, 0xc5, 0xa1, 0x25, 0x07,
                                   0xac, 0xb5, 0xb5, 0x25, 0x27, 0xfe, 0xf4, 0x58, 0x78, 0x15, 0x28,
                                   0x00, 0x8d, 0x7b, 0x5d, 0x4c, 0xae, 0xc9, 0x20};
// Compared byte for byte with the decoder's output, so its UTF-8 spelling must match the stream's
// exactly.
constexpr char kHostText[] =
    "صفحه‌ی اصلی، صفحه‌ی اصلی، صفحه‌ی اصلی";

struct Decoded {
  BrotliDecoderResult result;
  std::string text;
};

// Decodes in one call into a 4096-byte buffer. out_size goes in as the buffer's capacity and comes
// back as the decoded length, so each text decoded here must stay under 4096 bytes.
Decoded decode(const uint8_t* data, size_t size) {
  std::string out(4096, '\0');
  size_t out_size = out.size();
  const auto result =
      BrotliDecoderDecompress(size, data, &out_size, reinterpret_cast<uint8_t*>(out.data()));
  // On any failure the text is emptied, so failing cases expect "".
  out.resize(result == BROTLI_DECODER_RESULT_SUCCESS ? out_size : 0);
  return {result, out};
}

TEST(BrotliTest, DecodesTheHostsStreamAndRefusesABrokenOne) {
  struct Case {
    const char* name;
    size_t size;
    BrotliDecoderResult result;
    std::string text;
  };
  // The one-shot decoder has no further input to wait for, so a stream one byte short and an empty
  // one both end in ERROR.
  const Case cases[] = {
      {"whole", sizeof kHostStream, BROTLI_DECODER_RESULT_SUCCESS, kHostText},
      {"cut short", sizeof kHostStream - 1, BROTLI_DECODER_RESULT_ERROR, ""},
      {"empty", 0, BROTLI_DECODER_RESULT_ERROR, ""},
  };
  for (const auto& c : cases) {
    const auto got = decode(kHostStream, c.size);
    EXPECT_EQ(got.result, c.result) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
  }
}

TEST(BrotliTest, WhatTheEncoderMakesDecodesToTheSameBytes) {
  std::string text;
  // i * 7919 % 1000 varies the lines (i=1 gives 919, i=2 gives 838). The loop stops at 3000 bytes,
  // under decode's 4096.
  for (int i = 0; text.size() < 3000; ++i) text += "خط " + std::to_string(i * 7919 % 1000) + "\n";
  // BrotliEncoderMaxCompressedSize bounds the output for any input of this size; stream_size then
  // shrinks to the bytes written.
  std::vector<uint8_t> stream(BrotliEncoderMaxCompressedSize(text.size()));
  size_t stream_size = stream.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &stream_size,
                                    stream.data()));
  // Quality 5 in text mode must at least halve this repetitive text.
  EXPECT_LT(stream_size, text.size() / 2);
  const auto got = decode(stream.data(), stream_size);
  EXPECT_EQ(got.result, BROTLI_DECODER_RESULT_SUCCESS);
  EXPECT_EQ(got.text, text);
}

// Handles are released with tjDestroy, and buffers that TurboJPEG allocates with tjFree, through
// the deleters below.
struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
using Tj = std::unique_ptr<void, TjDeleter>;
struct TjBufferDeleter {
  void operator()(unsigned char* b) const { tjFree(b); }
};

// The program's encoding (RGBX, 4:2:0); decoded again, the picture is close to the first.
TEST(TurboJpegTest, AnRgbxPictureEncodesAndDecodesBackClose) {
  constexpr int kWidth = 64, kHeight = 48;
  std::vector<uint8_t> pixels(kWidth * kHeight * 4);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &pixels[(y * kWidth + x) * 4];
      // x*4 spans 0..252 and y*5 spans 0..235, so both fit a byte without wrapping.
      p[0] = static_cast<uint8_t>(x * 4);
      p[1] = static_cast<uint8_t>(y * 5);
      p[2] = 128;
      p[3] = 255;
    }
  }
  Tj encoder(tjInitCompress());
  ASSERT_TRUE(encoder) << tjGetErrorStr2(nullptr);
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  // Pitch 0 means packed rows. raw starts null, so TurboJPEG allocates the JPEG and sets size;
  // quality is 90.
  const int rc = tjCompress2(encoder.get(), pixels.data(), kWidth, 0, kHeight, TJPF_RGBX, &raw,
                             &size, TJSAMP_420, 90, 0);
  // Owned at once, so the buffer is freed even when the assert below returns early.
  std::unique_ptr<unsigned char, TjBufferDeleter> jpeg(raw);
  ASSERT_EQ(rc, 0) << tjGetErrorStr2(encoder.get());
  ASSERT_GT(size, 4u);
  EXPECT_EQ(jpeg.get()[0], 0xff);
  EXPECT_EQ(jpeg.get()[1], 0xd8);  // start of image

  Tj decoder(tjInitDecompress());
  ASSERT_TRUE(decoder) << tjGetErrorStr2(nullptr);
  int width = 0, height = 0, subsampling = -1, colorspace = -1;
  // Reading only the header checks that the size and the 4:2:0 subsampling were kept.
  ASSERT_EQ(tjDecompressHeader3(decoder.get(), jpeg.get(), size, &width, &height, &subsampling,
                                &colorspace),
            0)
      << tjGetErrorStr2(decoder.get());
  EXPECT_EQ(width, kWidth);
  EXPECT_EQ(height, kHeight);
  EXPECT_EQ(subsampling, TJSAMP_420);
  std::vector<uint8_t> back(pixels.size());
  ASSERT_EQ(
      tjDecompress2(decoder.get(), jpeg.get(), size, back.data(), kWidth, 0, kHeight, TJPF_RGBX, 0),
      0)
      << tjGetErrorStr2(decoder.get());
  long total = 0;
  for (size_t i = 0; i < pixels.size(); i += 4) {
    // Sums absolute differences over R, G and B, skipping the fourth byte.
    for (size_t c = 0; c < 3; ++c) total += std::abs(int{pixels[i + c]} - int{back[i + c]});
  }
  // Divided by 64*48*3 = 9216 samples, the mean difference must stay below 4.
  EXPECT_LT(total / (kWidth * kHeight * 3), 4) << "mean difference per channel";
}

}  // namespace
