/*
 * Covers the way from a stored picture blob to a finished JPEG: splitting blobs, indexing external
 * files, choosing a source per card, resizing, caching and hashing. Source tests run
 * load_avatars_from_db on fixture stores, and resize tests feed generated JPEG and PNG pictures to
 * both public sizes. The resize cache is shared by the whole process, so tests that depend on its
 * contents clear it first. Log output is captured where an event, or its absence, is part of the
 * expected behaviour.
 */
#include "contacts/avatars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <zlib.h>

#include "contacts/contacts_test_support.h"
#include "contacts/image.h"
#include "contacts/store_connection.h"
#include "logging.h"
#include "testing/contacts_db.h"
#include "testing/images.h"

namespace engine::contacts::avatars {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using pandrel::fixtures::ContactCard;
using pandrel::fixtures::ContactsStore;
using pandrel::fixtures::ImageSize;
using pandrel::fixtures::PngLayout;
using test_support::TempDir;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Passes a missing picture on as a missing size, so a failed resize appears as a failed comparison
// instead of a dereference of nothing.
std::optional<ImageSize> size_of(const std::optional<Bytes>& jpeg) {
  if (!jpeg) return std::nullopt;
  return pandrel::fixtures::jpeg_size(*jpeg);
}

// Blobs of 37 and 39 bytes sit on either side of the one length that can hold a reference, so an
// off-by-one in the length test would show.
TEST(AvatarBlobSplit, ClassifiesByLengthAndReference) {
  const std::string name = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
  Bytes reference = pandrel::fixtures::external_picture_blob(name);
  Bytes not_utf8 = reference;
  // Index 5 lies inside the reference, which spans indexes 1 to 36, and 0xFF cannot occur in valid
  // UTF-8. The blob keeps its length of 38 but falls back to inline bytes.
  not_utf8[5] = 0xFF;
  Bytes thirty_seven(37, 'x');
  Bytes thirty_nine(39, 'y');
  struct Case {
    const char* label;
    std::optional<Bytes> blob;
    SplitBlob expected;
  } cases[] = {
      {"null", std::nullopt, {}},
      {"empty", Bytes{}, {}},
      {"marker only", Bytes{0x01}, {Bytes{}, std::nullopt}},
      {"two bytes", Bytes{0x01, 0x07}, {Bytes{0x07}, std::nullopt}},
      {"37 bytes", thirty_seven, {Bytes(36, 'x'), std::nullopt}},
      {"38 bytes of text", reference, {std::nullopt, name}},
      {"38 bytes not UTF-8", not_utf8, {Bytes(not_utf8.begin() + 1, not_utf8.end()), std::nullopt}},
      {"39 bytes", thirty_nine, {Bytes(38, 'y'), std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_image_blob(c.blob), c.expected) << c.label;
}

// Surrounds two proper entries with things that must not be indexed or must not stop the walk. The
// first check, made before anything is written, shows that a missing directory gives an empty
// index.
TEST(AvatarSources, ExternalIndexCoversSourceSupportFoldersOnly) {
  TempDir home;
  const fs::path dir = pandrel::fixtures::addressbook_dir(home.path());
  EXPECT_TRUE(build_external_avatar_index(dir).empty());

  const fs::path a = pandrel::fixtures::write_external_picture(dir, "SRC-A", "NAME-A", Bytes{1});
  const fs::path b = pandrel::fixtures::write_external_picture(dir, "SRC-B", "NAME-B", Bytes{2});
  // This support folder belongs to the top level and not to a source, so its entry must stay out
  // of the index.
  test_support::write_file(dir / ".AddressBook-v22_SUPPORT" / "_EXTERNAL_DATA" / "TOP-LEVEL", Bytes{3});
  // Neither a source without a support folder nor a plain file among the sources may end the walk.
  fs::create_directories(pandrel::fixtures::source_dir(dir, "SRC-NO-SUPPORT"));
  test_support::write_file(dir / "Sources" / "plain-file", Bytes{4});
  const fs::path odd = pandrel::fixtures::source_dir(dir, "SRC-A") / ".AddressBook-v22_SUPPORT" / "_EXTERNAL_DATA" /
                       std::string("bad\xFFname");
  test_support::write_file(odd, Bytes{5});

  ExternalAvatarIndex index = build_external_avatar_index(dir);
  // Three entries: NAME-A, NAME-B and the file with the undecodable name.
  EXPECT_EQ(index.size(), 3u);
  EXPECT_EQ(index["NAME-A"], a);
  EXPECT_EQ(index["NAME-B"], b);
  // The byte 0xFF is replaced in the key by U+FFFD, which is EF BF BD in UTF-8, while the value
  // remains the real path.
  EXPECT_EQ(index["bad\xEF\xBF\xBDname"], odd);
  EXPECT_FALSE(index.contains("TOP-LEVEL"));
}

// Stores one card per combination of thumbnail and full image, followed by three cards that must
// vanish for other reasons. Cases without an expected source must vanish as well, so the surviving
// entries line up with `with_source`.
TEST(AvatarSources, SourceChoicePerCard) {
  test_support::UnsetRegion region;
  TempDir dir;
  // Each name has 36 characters, the length a reference needs to be recognised. The third is
  // deliberately left out of the index.
  const std::string indexed_thumb = "11111111-1111-1111-1111-111111111111";
  const std::string indexed_full = "22222222-2222-2222-2222-222222222222";
  const std::string unknown = "33333333-3333-3333-3333-333333333333";
  ExternalAvatarIndex index = {{indexed_thumb, dir.path() / "thumb.jpg"}, {indexed_full, dir.path() / "full.jpg"}};
  const Bytes thumb_bytes = {0xAA, 0xBB};
  const Bytes full_bytes = {0xCC, 0xDD, 0xEE};
  using pandrel::fixtures::external_picture_blob;
  using pandrel::fixtures::inline_picture_blob;

  struct Case {
    const char* label;
    std::optional<Bytes> thumbnail;
    std::optional<Bytes> full;
    std::optional<AvatarSource> expected;
  } cases[] = {
      {"inline thumbnail wins", inline_picture_blob(thumb_bytes), inline_picture_blob(full_bytes),
       InlineAvatar{thumb_bytes}},
      {"external thumbnail loses to inline full", external_picture_blob(indexed_thumb),
       inline_picture_blob(full_bytes), InlineAvatar{full_bytes}},
      {"both external: full wins", external_picture_blob(indexed_thumb), external_picture_blob(indexed_full),
       ExternalAvatar{dir.path() / "full.jpg"}},
      {"unindexed full falls back to the thumbnail", external_picture_blob(indexed_thumb),
       external_picture_blob(unknown), ExternalAvatar{dir.path() / "thumb.jpg"}},
      {"unindexed thumbnail alone", external_picture_blob(unknown), std::nullopt, std::nullopt},
      {"one-byte thumbnail is an empty inline picture", Bytes{0x01}, inline_picture_blob(full_bytes),
       InlineAvatar{Bytes{}}},
      {"no picture", std::nullopt, std::nullopt, std::nullopt},
      {"empty blobs", Bytes{}, Bytes{}, std::nullopt},
  };

  auto store = ContactsStore::create(dir.path() / "AddressBook-v22.abcddb");
  std::vector<const Case*> with_source;
  for (const Case& c : cases) {
    ContactCard card;
    card.first_name = c.label;
    // "abc" has no digits and becomes an empty handle that keeps its place, so each entry is
    // expected to carry three handles: two from the phones, then the e-mail.
    card.phones = {"650 253 0000", "abc"};
    card.emails = {"Some.One@Example.com"};
    card.thumbnail_blob = c.thumbnail;
    card.image_blob = c.full;
    store.add(card);
    // Pointers into the `cases` array stay valid because the array is not changed afterwards.
    if (c.expected) with_source.push_back(&c);
  }
  // Has a usable picture but neither phone nor e-mail, so both handle columns are NULL and the row
  // is skipped.
  ContactCard no_handles;
  no_handles.first_name = "Picture but no handles";
  no_handles.thumbnail_blob = inline_picture_blob(thumb_bytes);
  store.add(no_handles);
  // All five name columns are expected to be empty, so the query's WHERE clause filters the card
  // out before its picture is looked at.
  ContactCard unnamed;
  unnamed.phones = {"650 253 0001"};
  unnamed.thumbnail_blob = inline_picture_blob(thumb_bytes);
  store.add(unnamed);
  ContactCard integer_picture;
  integer_picture.first_name = "Integer picture";
  integer_picture.phones = {"650 253 0002"};
  store.add(integer_picture);
  // SQLite accepts an integer in this column. Reading it as a blob must count as no picture and
  // must not fail the whole query.
  store.execute("UPDATE ZABCDRECORD SET ZTHUMBNAILIMAGEDATA = 42 WHERE ZFIRSTNAME = 'Integer picture'");

  auto connection = open_store_connection(store.path().string());
  ASSERT_TRUE(connection.ok());
  logging::ScopedCapture capture("debug");
  auto entries = load_avatars_from_db(**connection, index);
  ASSERT_TRUE(entries.ok()) << entries.error().display();
  ASSERT_EQ(entries->size(), with_source.size());
  // Rows come back by primary key, which follows the order in which the cards were added, so index
  // i refers to the same case in both lists.
  for (size_t i = 0; i < entries->size(); ++i) {
    EXPECT_EQ((*entries)[i].source, *with_source[i]->expected) << with_source[i]->label;
    EXPECT_EQ((*entries)[i].handles, (std::vector<std::string>{"+16502530000", "", "some.one@example.com"}));
  }
  // The logged number counts the entries returned, not the rows read.
  EXPECT_TRUE(capture.contains("indexed_avatar_sources entries=" + std::to_string(with_source.size())));
}

// The query names the picture columns, so preparing it fails even though the store holds no cards.
TEST(AvatarSources, StoreWithoutPictureColumnsFails) {
  TempDir dir;
  auto store = ContactsStore::create(dir.path() / "AddressBook-v22.abcddb",
                                     pandrel::fixtures::ContactsSchema::WithoutPictureColumns);
  auto connection = open_store_connection(store.path().string());
  ASSERT_TRUE(connection.ok());
  auto entries = load_avatars_from_db(**connection, {});
  ASSERT_FALSE(entries.ok());
  EXPECT_EQ(entries.error().kind(), EngineError::Kind::Sqlite);
}

TEST(AvatarExternalFile, UnreadableFileIsNoPictureWithAWarning) {
  TempDir dir;
  test_support::write_file(dir.path() / "pic", Bytes{1, 2, 3});
  EXPECT_EQ(load_external_avatar_bytes(dir.path() / "pic"), (Bytes{1, 2, 3}));
  // A missing file and a directory in place of a file both have to end in the same warning.
  for (const fs::path& bad : {dir.path() / "missing", dir.path()}) {
    logging::ScopedCapture capture("debug");
    EXPECT_EQ(load_external_avatar_bytes(bad), std::nullopt);
    EXPECT_TRUE(capture.contains("WARN external_avatar_read_failed error_type=std::io::Error"));
    // The log must not disclose the location of the user's files.
    EXPECT_FALSE(capture.contains(dir.path().string()));
  }
}

// Runs wide, tall and square pictures in several pixel layouts through both sizes. The short side
// is truncated, not rounded: 640 x 480 gives 125 / 1.333 = 93.75, hence 93, and 30 x 70 gives
// 0.4286 x 125 = 53.57, hence 53. The 100 x 100 and 64 x 64 inputs show that small pictures are
// enlarged.
TEST(AvatarResize, TargetSizesForWideTallAndSquare) {
  struct Case {
    Bytes input;
    ImageSize thumbnail;
    ImageSize display;
  } cases[] = {
      {pandrel::fixtures::make_jpeg(1000, 500), {125, 62}, {512, 256}},
      {pandrel::fixtures::make_png(500, 1000), {62, 125}, {256, 512}},
      {pandrel::fixtures::make_jpeg(100, 100), {125, 125}, {512, 512}},
      {pandrel::fixtures::make_png(640, 480, PngLayout::Rgba), {125, 93}, {512, 384}},
      {pandrel::fixtures::make_png(30, 70, PngLayout::Palette), {53, 125}, {219, 512}},
      {pandrel::fixtures::make_png(300, 200, PngLayout::Gray), {125, 83}, {512, 341}},
      {pandrel::fixtures::make_png(64, 64, PngLayout::GrayAlpha), {125, 125}, {512, 512}},
      {pandrel::fixtures::make_png(200, 100, PngLayout::Rgb16), {125, 62}, {512, 256}},
      {pandrel::fixtures::make_jpeg(333, 999, 3, 80, true), {41, 125}, {170, 512}},
  };
  // Starts without entries from earlier tests, so the thumbnails are computed here and not taken
  // from the cache.
  clear_resize_cache_for_testing();
  for (const Case& c : cases) {
    EXPECT_EQ(size_of(resize_avatar(c.input)), c.thumbnail);
    EXPECT_EQ(size_of(resize_avatar_for_display(c.input)), c.display);
  }
  EXPECT_EQ(target_size(1000, 500, 125), std::make_pair(125u, 62u));
  EXPECT_EQ(target_size(3, 1, 125), std::make_pair(125u, 41u));
  EXPECT_EQ(target_size(1, 1, 512), std::make_pair(512u, 512u));
}

// A 125 x 125 input already has the target size, so the thumbnail must equal, byte for byte, a
// direct encode of the decoded pixels at quality 60. Any change made by resampling would show up
// as a difference.
TEST(AvatarResize, ExactSizeIsEncodedWithoutResampling) {
  const Bytes input = pandrel::fixtures::make_png(125, 125, PngLayout::Rgb, 9);
  auto decoded = image::decode_rgb(input);
  ASSERT_TRUE(std::holds_alternative<image::RgbImage>(decoded));
  auto direct = image::encode_jpeg(std::get<image::RgbImage>(decoded), 60);
  ASSERT_TRUE(std::holds_alternative<Bytes>(direct));
  clear_resize_cache_for_testing();
  EXPECT_EQ(resize_avatar(input), std::get<Bytes>(direct));
}

// Weights that add up to 1 leave a constant colour as it is. A sum slightly off, most likely at
// the borders where part of the kernel is cut away, would shift a channel, so the comparison is
// exact. The sizes cover enlarging, shrinking and a single pixel.
TEST(AvatarResize, LanczosKeepsAFlatColourFlat) {
  image::RgbImage flat{7, 5, Bytes(7 * 5 * 3, 0)};
  for (size_t i = 0; i < flat.pixels.size(); i += 3) {
    flat.pixels[i] = 200;
    flat.pixels[i + 1] = 30;
    flat.pixels[i + 2] = 90;
  }
  for (auto [w, h] : {std::pair{125u, 89u}, std::pair{3u, 2u}, std::pair{1u, 1u}}) {
    image::RgbImage out = image::resample_lanczos3(flat, w, h);
    ASSERT_EQ(out.pixels.size(), size_t{w} * h * 3);
    for (size_t i = 0; i < out.pixels.size(); i += 3) {
      ASSERT_EQ(out.pixels[i], 200);
      ASSERT_EQ(out.pixels[i + 1], 30);
      ASSERT_EQ(out.pixels[i + 2], 90);
    }
  }
  // A source without pixels has nothing to sample, and the result must still have the requested
  // size: 2 x 2 x 3 = 12 zero bytes.
  image::RgbImage empty;
  EXPECT_EQ(image::resample_lanczos3(empty, 2, 2).pixels, Bytes(12, 0));
}

// The resampler against the kernel applied directly (double precision, no shortcuts), on a noisy
// picture, shrinking by a large factor, a small one, and enlarging.
TEST(AvatarResize, LanczosMatchesTheKernelAppliedDirectly) {
  // The Lanczos kernel with three lobes: sinc(x) times sinc(x / 3) within 3 of the centre and 0
  // outside. Zero needs its own case because the formula would divide 0 by 0 there.
  auto kernel = [](double x) {
    auto sinc = [](double v) { return v == 0.0 ? 1.0 : std::sin(M_PI * v) / (M_PI * v); };
    return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
  };
  // Weights of every source sample for output index i along an axis.
  auto weights = [&](std::uint32_t source, std::uint32_t target, std::uint32_t i) {
    std::vector<double> w(source, 0.0);
    // When shrinking, `s` widens the kernel so that every source sample counts; when enlarging it
    // stays 1. Going from 97 to 7 samples, index 0 has ratio 13.857 and centre 6.93, and its
    // support ends at 6.93 + 41.57 = 48.5, so the loop covers samples 0 to 48.
    const double ratio = double(source) / target, s = std::max(1.0, ratio), c = (i + 0.5) * ratio;
    double sum = 0;
    for (std::int64_t j = std::max<std::int64_t>(0, std::int64_t(std::floor(c - 3 * s)));
         j <= std::min<std::int64_t>(source - 1, std::int64_t(std::ceil(c + 3 * s)) - 1); ++j) {
      // Adding 0.5 measures from the middle of sample j, in units of the widened kernel.
      w[j] = kernel((j - c + 0.5) / s);
      sum += w[j];
    }
    // Near a border part of the kernel falls outside the picture, so the remaining weights are
    // scaled to add up to 1 again.
    for (double& v : w) v /= sum;
    return w;
  };
  image::RgbImage noisy{97, 83, Bytes(97 * 83 * 3)};
  // A fixed seed makes the noise identical on every run. The unsigned arithmetic wraps by
  // definition, and the top byte is used because the low bits of such a generator repeat after
  // short periods.
  std::uint32_t seed = 12345;
  for (auto& b : noisy.pixels) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  for (auto [w, h] : {std::pair{7u, 5u}, std::pair{60u, 71u}, std::pair{150u, 120u}}) {
    image::RgbImage out = image::resample_lanczos3(noisy, w, h);
    int worst = 0;
    for (std::uint32_t y = 0; y < h; ++y) {
      const auto wy = weights(noisy.height, h, y);
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto wx = weights(noisy.width, w, x);
        // Sums over both axes at once, with each source pixel weighted by the product of its row
        // and column weights. That is slow but leaves little room for error, which is what a
        // reference needs.
        for (int c = 0; c < 3; ++c) {
          double v = 0;
          for (std::uint32_t sy = 0; sy < noisy.height; ++sy) {
            // Skips rows outside the kernel to save time; they would add nothing to the sum.
            if (wy[sy] == 0) continue;
            for (std::uint32_t sx = 0; sx < noisy.width; ++sx) {
              v += wy[sy] * wx[sx] * noisy.pixels[(size_t{sy} * noisy.width + sx) * 3 + c];
            }
          }
          // The kernel has negative lobes, so a sum can fall below 0 or exceed 255 and has to be
          // clamped after rounding.
          const int expected = static_cast<int>(std::clamp(std::lround(v), 0L, 255L));
          worst = std::max(worst, std::abs(expected - int(out.pixels[(size_t{y} * w + x) * 3 + c])));
        }
      }
    }
    EXPECT_LE(worst, 1) << w << "x" << h;  // single-precision intermediates may round the other way
  }
}

// The log tells computed results from cached ones: the first call must report avatar_processed
// without a hit, and the second must report a hit and return equal bytes.
TEST(AvatarResize, SecondCallIsACacheHitAndDisplayNeverUsesTheCache) {
  clear_resize_cache_for_testing();
  const Bytes input = pandrel::fixtures::make_jpeg(300, 200, 5);
  logging::ScopedCapture capture("debug");
  auto first = resize_avatar(input);
  ASSERT_TRUE(first);
  EXPECT_FALSE(capture.contains("avatar_cache_hit"));
  EXPECT_TRUE(capture.contains("resize_avatar{input_size=" + std::to_string(input.size()) + "}: avatar_processed"));
  auto second = resize_avatar(input);
  EXPECT_EQ(second, first);
  EXPECT_TRUE(capture.contains("avatar_cache_hit"));
  // Two calls with the same input leave a single entry, as the key is the digest of the input
  // bytes.
  EXPECT_EQ(resize_cache_size_for_testing(), 1u);

  // A fresh capture is needed because the first one already contains a cache hit from the
  // thumbnail calls.
  logging::ScopedCapture display_capture("debug");
  ASSERT_TRUE(resize_avatar_for_display(input));
  ASSERT_TRUE(resize_avatar_for_display(input));
  EXPECT_FALSE(display_capture.contains("avatar_cache_hit"));
  // Two display calls have run by now, and the one entry is still that of the thumbnail.
  EXPECT_EQ(resize_cache_size_for_testing(), 1u);
}

TEST(AvatarResize, CacheHoldsAtMost2048EntriesThenStartsOver) {
  clear_resize_cache_for_testing();
  // One picture already at its final size (125 x 1: no resampling, a tiny encode), made distinct by
  // bytes after its end marker, which the decoder ignores but the cache key covers.
  const Bytes picture = pandrel::fixtures::make_jpeg(125, 1, 1, 60);
  // Appends the four bytes of `i`, lowest first, so each number gives a different input and
  // therefore a different digest.
  auto variant = [&](std::uint32_t i) {
    Bytes b = picture;
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(i >> (8 * k)));
    return b;
  };
  // Fills the cache exactly to its limit with indexes 0 to 2047, which must not yet empty it.
  for (std::uint32_t i = 0; i < kResizeCacheCapacity; ++i) ASSERT_TRUE(resize_avatar(variant(i))) << i;
  EXPECT_EQ(resize_cache_size_for_testing(), kResizeCacheCapacity);
  // Finding variant 0 also proves that no earlier entry was dropped while filling.
  ASSERT_TRUE(resize_avatar(variant(0)));  // a hit adds nothing
  EXPECT_EQ(resize_cache_size_for_testing(), kResizeCacheCapacity);
  // Index 2048 is the first new picture beyond the limit: the cache is emptied and then receives
  // this one entry.
  ASSERT_TRUE(resize_avatar(variant(kResizeCacheCapacity)));
  EXPECT_EQ(resize_cache_size_for_testing(), 1u);
  // Leaves no entry behind for whichever test runs next in the process.
  clear_resize_cache_for_testing();
}

// Rewrites a PNG's IHDR size and its CRC.
Bytes png_with_size(Bytes png, std::uint32_t width, std::uint32_t height) {
  // PNG stores integers with the highest byte first, hence the shift of 24 for k = 0.
  auto put = [&](size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) png[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
  };
  // The offsets follow from the layout: an 8-byte signature, 4 bytes of length and 4 of type put
  // the width at 16 and the height at 20. The CRC at 29 covers 17 bytes from offset 12, the type
  // and 13 data bytes, and is written last because it depends on both sizes. With a matching CRC,
  // the checksum is no reason to reject the picture.
  put(16, width);
  put(20, height);
  put(29, static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17)));
  return png;
}

// Rewrites the frame size in a JPEG's first SOF0 segment.
Bytes jpeg_with_size(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
  // Starts behind the two-byte start marker. After FF C0 come two length bytes and one precision
  // byte, so the height sits at i + 5 and the width at i + 7. The bound keeps all these writes
  // inside the buffer.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      break;
    }
  }
  return jpeg;
}

// Damaged, truncated, oversized and extremely narrow inputs must all give no picture at either
// size. A warning text, where one is given, tells whether decoding or encoding was the stage that
// gave up. For 4000 x 4 even the display size fails, since 512 / 1000 = 0.512 is cut to 0.
TEST(AvatarBadInput, EveryBadPictureIsSimplyNoPicture) {
  const Bytes jpeg = pandrel::fixtures::make_jpeg(200, 150, 2);
  const Bytes png = pandrel::fixtures::make_png(200, 150, PngLayout::Rgb, 2);
  Bytes corrupt_png = png;
  corrupt_png[40] ^= 0xFF;  // inside the image data: the chunk CRC no longer matches
  struct Case {
    const char* label;
    Bytes input;
    const char* warning;  // nullptr: no event
  } cases[] = {
      {"empty", Bytes{}, nullptr},
      {"text", bytes_of("definitely not a picture"), "avatar_decode_failed error_type=engine::image::ImageError"},
      {"truncated JPEG", Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2), "avatar_decode_failed"},
      {"JPEG header only", Bytes(jpeg.begin(), jpeg.begin() + 20), "avatar_decode_failed"},
      {"truncated PNG", Bytes(png.begin(), png.begin() + png.size() / 2), "avatar_decode_failed"},
      {"corrupt PNG", corrupt_png, "avatar_decode_failed"},
      {"PNG claiming 100000 x 100000", png_with_size(png, 100000, 100000), "avatar_decode_failed"},
      {"JPEG claiming 65000 x 65000", jpeg_with_size(jpeg, 65000, 65000), "avatar_decode_failed"},
      {"4000 x 4 rounds to no height", pandrel::fixtures::make_png(4000, 4), "avatar_encode_failed"},
      {"1 x 3000 rounds to no width", pandrel::fixtures::make_jpeg(1, 3000), "avatar_encode_failed"},
  };
  clear_resize_cache_for_testing();
  // Each case gets its own capture, so a warning from one cannot satisfy the check of another.
  for (const Case& c : cases) {
    logging::ScopedCapture capture("debug");
    EXPECT_EQ(resize_avatar(c.input), std::nullopt) << c.label;
    EXPECT_EQ(resize_avatar_for_display(c.input), std::nullopt) << c.label;
    if (c.warning) {
      EXPECT_TRUE(capture.contains(c.warning)) << c.label;
    } else {
      // Empty input returns before any event is logged, so only lines from the two spans may
      // appear.
      EXPECT_TRUE(capture.lines_without_time().size() <= 2u) << c.label;  // the two spans' enter lines at most
      EXPECT_FALSE(capture.contains("WARN")) << c.label;
    }
  }
  // Failures are not remembered: a bad picture leaves no entry and would be decoded again on the
  // next call.
  EXPECT_EQ(resize_cache_size_for_testing(), 0u);
}

// The aspect is 4000 / 32 = 125, so the height is 125 / 125 = 1, the smallest size that can still
// be encoded.
TEST(AvatarBadInput, ExtremeButRepresentableAspectStillEncodes) {
  // 4000 x 32: the height becomes exactly 1 pixel.
  EXPECT_EQ(size_of(resize_avatar(pandrel::fixtures::make_png(4000, 32))), (ImageSize{125, 1}));
}

// The first decode attempt fails on the extra byte and the second, starting one byte later,
// succeeds. No warning may be logged, because it is reserved for the case where both fail.
TEST(AvatarDecode, AMarkerByteBeforeThePictureIsSkippedSilently) {
  Bytes prefixed = {0x01};
  const Bytes jpeg = pandrel::fixtures::make_jpeg(250, 250, 4);
  prefixed.insert(prefixed.end(), jpeg.begin(), jpeg.end());
  logging::ScopedCapture capture("debug");
  EXPECT_EQ(size_of(resize_avatar_for_display(prefixed)), (ImageSize{512, 512}));
  EXPECT_FALSE(capture.contains("WARN"));
}

// Compares with the well-known SHA-256 digests of "abc" and of empty input. The bytes need not be
// a real JPEG, since from_bytes hashes and keeps whatever it is given.
TEST(AvatarHash, IsTheSha256OfTheJpegBytes) {
  ProcessedAvatar abc = ProcessedAvatar::from_bytes(bytes_of("abc"));
  EXPECT_EQ(abc.hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(abc.data, bytes_of("abc"));
  EXPECT_EQ(ProcessedAvatar::from_bytes({}).hash,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace engine::contacts::avatars
