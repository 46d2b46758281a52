// Throughput (bytes of uncompressed data per second) of the LZFSE encoder and decoder on the
// vector inputs and on a generated batch of compact-JSON page documents (about 16 MiB, the size
// of one part of a snapshot bundle), with the compression ratio as a counter. Run on one core, e.g.
//   taskset -c 2 build/bench/bench/lzfse/lzfse_bench
//
// After the benchmarks, a comparison decodes the standard encoder's streams (testdata/ref) and our
// own streams of the same inputs through `decode` and `decode_into`, with today's decoder and, when
// the build has it, the reference commit's decoder (pandrel::lzfse_baseline, see CMakeLists.txt),
// the two taking turns call by call so that both see the same load on a shared machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lzfse/lzfse.h"
#if PANDREL_LZFSE_BASELINE
#include "lzfse_baseline.h"
#endif

namespace {

const std::filesystem::path kInputs = std::filesystem::path(PANDREL_LZFSE_VECTORS) / "in";

const std::filesystem::path kStandardStreams = std::filesystem::path(PANDREL_LZFSE_VECTORS) / "ref";

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> read_input(const std::string& name) { return read_file(kInputs / name); }

// ---- Generated page documents ----

// Builds page documents the way a bundle part carries them: a batch of pages, each a compact JSON
// object of message records, then conversations and contacts (some with a base64 picture), packed
// behind a length prefix per page. Deterministic for a given size.
class PageGenerator {
 public:
  std::vector<std::uint8_t> batch(std::size_t target) {
    std::vector<std::uint8_t> out;
    out.reserve(target + (1 << 20));
    const std::string magic = "PDPK";
    out.insert(out.end(), magic.begin(), magic.end());
    put_u32(out, 0);  // page count, filled in at the end
    std::uint32_t pages = 0;
    while (out.size() < target) {
      std::string page;
      switch (pages % 16) {
        case 7: page = conversations_page(pages); break;
        case 15: page = contacts_page(pages); break;
        default: page = messages_page(pages); break;
      }
      put_u32(out, static_cast<std::uint32_t>(page.size()));
      out.insert(out.end(), page.begin(), page.end());
      ++pages;
    }
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(pages >> (24 - 8 * i));
    return out;
  }

 private:
  static void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }

  // Common words first (picked more often), then a few hundred made-up but pronounceable ones,
  // and the odd escaped emoji or non-Latin word.
  static std::vector<std::string> vocabulary() {
    std::vector<std::string> words = {
        "the",   "and",    "you",    "that",    "was",      "for",   "are",  "with",   "this",  "have",  "I",
        "it",    "not",    "on",     "be",      "at",       "we",    "can",  "so",     "but",   "just",  "what",
        "if",    "up",     "out",    "about",   "get",      "like",  "time", "know",   "see",   "now",   "think",
        "good",  "ok",     "yes",    "no",      "lol",      "haha",  "tonight", "tomorrow", "later", "home", "work",
        "dinner", "coffee", "call",  "sorry",   "thanks",   "love",  "miss", "soon",   "here",  "there", "back",
        "great", "sure",   "maybe",  "really",  "caf\\u00e9", "\\ud83d\\ude02", "\\u4f60\\u597d", "\\\"so\\\""};
    for (const char* onset : {"b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w",
                              "br", "st", "tr"}) {
      for (const char* vowel : {"a", "e", "i", "o", "u", "ea"}) {
        for (const char* coda : {"n", "t", "ll", "ng", "sh"}) words.push_back(std::string(onset) + vowel + coda);
      }
    }
    return words;
  }

  const std::string& word() {
    // Squaring favours the common words at the front.
    const double u = static_cast<double>(below(1000000)) / 1000000.0;
    return words_[static_cast<std::size_t>(u * u * static_cast<double>(words_.size()))];
  }

  void text(std::string& s) {
    const std::uint32_t roll = below(1000);
    const std::uint32_t n = roll < 550 ? 1 + below(6) : roll < 850 ? 7 + below(14) : roll < 970 ? 21 + below(40)
                                                                                             : 61 + below(190);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i > 0) s += ' ';
      s += word();
      if (i + 1 < n && n > 8 && below(12) == 0) s += below(2) ? "." : ",";
    }
    const std::uint32_t tail = below(1000);
    if (tail < 20) s += " https://example.com/p/" + std::to_string(below(1000000));
    if (tail >= 20 && tail < 30) s += '?';
  }

  std::string guid(const char* prefix, std::uint64_t n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s-%04X-4%03X-8%03X-%012llX", prefix, below(0x10000), below(0x1000),
                  below(0x1000), static_cast<unsigned long long>(n));
    return buf;
  }

  std::string handle(std::uint32_t person) { return "+1555" + std::to_string(1000000 + person * 7919 % 9000000); }

  void base64(std::string& s, std::size_t bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Picture bytes are mostly incompressible, with the odd run of zero bytes (JPEG headers, PNG rows).
    std::size_t i = 0;
    while (i < bytes) {
      if (below(200) == 0) {
        const std::size_t run = std::min<std::size_t>(bytes - i, 12 + below(60));
        s.append(run * 4 / 3, 'A');
        i += run;
      } else {
        const std::uint32_t v = static_cast<std::uint32_t>(rng_());
        for (int k = 0; k < 4; ++k) s += kAlphabet[(v >> (6 * k)) & 63];
        i += 3;
      }
    }
    s += "==";
  }

  std::string messages_page(std::uint32_t index) {
    std::string s = "{\"version\":2,\"kind\":\"messages\",\"page_index\":" + std::to_string(index) + ",\"records\":[";
    const std::uint32_t count = 400 + below(200);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (i > 0) s += ',';
      // Busy conversations come back often.
      const std::uint32_t chat = below(4) == 0 ? below(2000) : below(40);
      const bool mine = below(5) < 2;
      time_ += 1000 + below(600000);
      ++message_;
      const std::string conversation = chat < 1700 ? "iMessage;-;" + handle(chat * 13)
                                                   : "iMessage;+;chat" + std::to_string(100000000000 + chat * 3571);
      s += "{\"id\":\"" + guid("B3NCH000", message_) + "\",\"conversation_id\":\"" + conversation +
           "\",\"text\":\"";
      text(s);
      s += "\",\"sent_at\":" + std::to_string(time_) + ",\"is_from_me\":" + (mine ? "true" : "false");
      if (!mine) s += ",\"sender_handle\":\"" + handle(chat * 13 + (chat < 1700 ? 0 : below(5))) + "\"";
      const bool attachment = below(25) == 0;
      s += ",\"attachment_count\":" + std::string(attachment ? "1" : "0") + ",\"attachment_types\":[" +
           (attachment ? "\"image/jpeg\"" : "") + "],\"item_type\":0,\"associated_message_type\":" +
           (below(20) == 0 ? "2000" : "0");
      if (below(30) == 0) {
        s += ",\"reply_to\":\"" + guid("B3NCH000", message_ - 1 - below(50)) + "\"";
      }
      s += ",\"is_system_message\":false";
      s += '}';
    }
    return s + "]}";
  }

  std::string conversations_page(std::uint32_t index) {
    std::string s =
        "{\"version\":2,\"kind\":\"conversations\",\"page_index\":" + std::to_string(index) + ",\"records\":[";
    for (std::uint32_t i = 0; i < 300; ++i) {
      if (i > 0) s += ',';
      const std::uint32_t chat = below(2000);
      const std::uint32_t members = below(4) == 0 ? 3 + below(10) : 1;
      s += "{\"id\":\"chat" + std::to_string(100000000 + chat * 3571) + "\",\"display_name\":";
      if (members > 1) {
        s += "\"";
        text(s);
        s += "\"";
      } else {
        s += "null";
      }
      s += ",\"is_group\":" + std::string(members > 1 ? "true" : "false") + ",\"participants\":[";
      for (std::uint32_t m = 0; m < members; ++m) s += (m ? ",\"" : "\"") + handle(chat * 13 + m) + "\"";
      s += "],\"last_message_at\":" + std::to_string(time_ - below(100000000)) +
           ",\"message_count\":" + std::to_string(below(50000)) + ",\"is_archived\":false";
      if (members > 1 && below(30) == 0) {
        s += ",\"photo\":\"data:image/jpeg;base64,";
        base64(s, 4000 + below(40000));
        s += "\"";
      }
      s += '}';
    }
    return s + "]}";
  }

  std::string contacts_page(std::uint32_t index) {
    static const std::array<const char*, 12> kFirst = {"Anna", "Ben",  "Chloe", "David", "Emma",  "Farid",
                                                       "Grace", "Hugo", "Ines",  "Jonas", "Keiko", "Liam"};
    static const std::array<const char*, 12> kLast = {"Smith", "Garcia", "M\\u00fcller", "Rossi", "Nguyen", "Kim",
                                                      "Brown", "Silva",  "Dubois",       "Cohen", "Sato",   "Ivanova"};
    std::string s = "{\"version\":2,\"kind\":\"contacts\",\"page_index\":" + std::to_string(index) + ",\"records\":[";
    for (std::uint32_t i = 0; i < 250; ++i) {
      if (i > 0) s += ',';
      const std::uint32_t person = below(30000);
      s += "{\"id\":\"" + guid("C0NTACT0", person) + "\",\"first_name\":\"" + kFirst[below(12)] +
           "\",\"last_name\":\"" + kLast[below(12)] + "\",\"handles\":[\"" + handle(person) + "\"";
      if (below(2) == 0) s += ",\"user" + std::to_string(person) + "@example.com\"";
      s += "],\"organization\":" + std::string(below(4) == 0 ? "\"Example Corp\"" : "null");
      if (below(40) == 0) {
        s += ",\"picture\":\"";
        base64(s, 3000 + below(25000));
        s += "\"";
      }
      s += '}';
    }
    return s + "]}";
  }

  std::mt19937_64 rng_{20261216};
  std::vector<std::string> words_ = vocabulary();
  std::uint64_t message_ = 0;
  std::uint64_t time_ = 1700000000000;
};

const std::vector<std::uint8_t>& page_batch() {
  static const std::vector<std::uint8_t> batch = PageGenerator().batch(std::size_t{16} << 20);
  return batch;
}

// ---- Benchmarks ----

// The best decode throughput (bytes per second) seen for each input, for the summary after the run.
std::map<std::string, double> gBestDecodeRate;

void keep_best_rate(const std::string& name, std::size_t bytes, double seconds) {
  if (seconds <= 0) return;
  double& best = gBestDecodeRate[name];
  best = std::max(best, static_cast<double>(bytes) / seconds);
}

void set_counters(benchmark::State& state, std::size_t input, std::size_t compressed) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input));
  state.counters["ratio"] = compressed == 0 ? 0.0 : static_cast<double>(input) / static_cast<double>(compressed);
  state.counters["compressed"] = static_cast<double>(compressed);
}

void encode_bench(benchmark::State& state, const std::vector<std::uint8_t>& input) {
  std::size_t compressed = 0;
  for (auto _ : state) {
    const auto stream = pandrel::lzfse::encode(input);
    compressed = stream.size();
    benchmark::DoNotOptimize(stream.data());
  }
  set_counters(state, input.size(), compressed);
}

void decode_bench(benchmark::State& state, const std::vector<std::uint8_t>& input, const std::string& name) {
  const auto stream = pandrel::lzfse::encode(input);
  if (const auto check = pandrel::lzfse::decode(stream); !check.ok || check.output != input) {
    state.SkipWithError("decode failed");
    return;
  }
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const auto result = pandrel::lzfse::decode(stream);
    keep_best_rate("decode/" + name, input.size(),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (!result.ok) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(result.output.data());
  }
  set_counters(state, input.size(), stream.size());
}

// Decoding into one buffer the caller keeps, as a reader of many parts would.
void decode_into_bench(benchmark::State& state, const std::vector<std::uint8_t>& input, const std::string& name) {
  const auto stream = pandrel::lzfse::encode(input);
  std::vector<std::uint8_t> buffer(pandrel::lzfse::decoded_size_bound(stream));
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const auto result = pandrel::lzfse::decode_into(stream, buffer);
    keep_best_rate("decode_into/" + name, input.size(),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (!result.ok || result.size != input.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  if (buffer != input) state.SkipWithError("decoded bytes differ");
  set_counters(state, input.size(), stream.size());
}

void BM_Encode(benchmark::State& state, const std::string& name) { encode_bench(state, read_input(name)); }
void BM_Decode(benchmark::State& state, const std::string& name) { decode_bench(state, read_input(name), name); }
void BM_EncodePages(benchmark::State& state) { encode_bench(state, page_batch()); }
void BM_DecodePages(benchmark::State& state) { decode_bench(state, page_batch(), "pages-16m"); }
void BM_DecodeIntoPages(benchmark::State& state) { decode_into_bench(state, page_batch(), "pages-16m"); }
void BM_DecodeInto(benchmark::State& state, const std::string& name) {
  decode_into_bench(state, read_input(name), name);
}

// The goal: decoding the 16 MiB page batch at least 0.9x as fast (bytes per second) as page-1m.json.
void print_decode_ratios() {
  for (const char* kind : {"decode", "decode_into"}) {
    const auto batch = gBestDecodeRate.find(std::string(kind) + "/pages-16m");
    const auto page = gBestDecodeRate.find(std::string(kind) + "/page-1m.json");
    if (batch == gBestDecodeRate.end() || page == gBestDecodeRate.end()) continue;
    std::printf("%s: 16 MiB page batch %.0f MB/s / page-1m.json %.0f MB/s = %.2f (goal >= 0.9)\n", kind,
                batch->second / 1e6, page->second / 1e6, batch->second / page->second);
  }
}

// ---- Today's decoder against the reference commit's, on both kinds of stream ----

using Clock = std::chrono::steady_clock;

// One way of decoding a stream into `out` (sized to the input plus slack); returns the output's size,
// or 0 when decoding failed.
using DecodeFn = std::size_t (*)(const std::vector<std::uint8_t>& stream, std::vector<std::uint8_t>& out);

// `decode` and `decode_into` of either codec, the output checked for its size only (the benchmarks
// above check the bytes).
template <auto Decode>
std::size_t whole_decode(const std::vector<std::uint8_t>& stream, std::vector<std::uint8_t>&) {
  const auto result = Decode(stream, std::size_t{1} << 30);
  benchmark::DoNotOptimize(result.output.data());
  return result.ok ? result.output.size() : 0;
}
template <auto DecodeInto>
std::size_t into_buffer(const std::vector<std::uint8_t>& stream, std::vector<std::uint8_t>& out) {
  const auto result = DecodeInto(stream, out);
  return result.ok ? result.size : 0;
}

// The throughput (MB/s) of each contender in each round; in a round each decodes once, in turn.
struct Contest {
  std::vector<std::vector<double>> rates;  // rates[contender][round]

  double best(std::size_t i) const { return *std::max_element(rates[i].begin(), rates[i].end()); }
  double median(std::size_t i) const { return median_of(rates[i]); }
  // The median over the rounds of contender a's rate against contender b's in the same round:
  // a machine's load changes between rounds far more than within one.
  double paired(std::size_t a, std::size_t b) const {
    std::vector<double> ratios;
    for (std::size_t r = 0; r < rates[a].size(); ++r) ratios.push_back(rates[a][r] / rates[b][r]);
    return median_of(ratios);
  }

  static double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  }
};

Contest contest(const std::vector<std::pair<DecodeFn, const std::vector<std::uint8_t>*>>& contenders,
                std::size_t input_size, double seconds) {
  std::vector<std::uint8_t> out(input_size + 64);
  Contest c;
  c.rates.resize(contenders.size());
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  for (int round = 0; round < 9 || (Clock::now() < until && round < 5000); ++round) {
    for (std::size_t j = 0; j < contenders.size(); ++j) {
      // Alternate who goes first, so that no one always decodes right after the same other.
      const std::size_t i = round % 2 == 0 ? j : contenders.size() - 1 - j;
      const auto started = Clock::now();
      const std::size_t size = contenders[i].first(*contenders[i].second, out);
      const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
      if (size != input_size) {
        std::fprintf(stderr, "decoding failed in the comparison\n");
        std::exit(1);
      }
      c.rates[i].push_back(static_cast<double>(input_size) / std::max(elapsed, 1e-9) / 1e6);
    }
  }
  return c;
}

// For each input with a standard stream: both kinds of stream through both functions, today's
// decoder against the reference commit's; then today's standard stream against today's own.
void compare_decoders() {
  std::printf("\nDecoder comparison, MB/s best (median) over rounds; ratios are medians of each round's ratio\n");
  for (const char* name : {"pages-6m.json", "page-1m.json", "page-64k.json", "random-100k.bin", "small-page.json"}) {
    const auto input = read_input(name);
    const auto standard = read_file(kStandardStreams / (std::string(name) + ".lzfse"));
    const auto ours = pandrel::lzfse::encode(input);
    const double seconds = input.size() > 500000 ? 1.5 : 0.5;
    for (const char* function : {"decode", "decode_into"}) {
      const bool into = std::string(function) == "decode_into";
      const DecodeFn today =
          into ? into_buffer<&pandrel::lzfse::decode_into> : whole_decode<&pandrel::lzfse::decode>;
      std::vector<std::pair<DecodeFn, const std::vector<std::uint8_t>*>> contenders = {{today, &standard},
                                                                                       {today, &ours}};
#if PANDREL_LZFSE_BASELINE
      const DecodeFn baseline = into ? into_buffer<&pandrel::lzfse_baseline::decode_into>
                                     : whole_decode<&pandrel::lzfse_baseline::decode>;
      contenders.push_back({baseline, &standard});
      contenders.push_back({baseline, &ours});
#endif
      const Contest c = contest(contenders, input.size(), seconds);
      std::printf("%-16s %-11s today: standard %6.0f (%6.0f) ours %6.0f (%6.0f) standard/ours %.2f", name,
                  function, c.best(0), c.median(0), c.best(1), c.median(1), c.paired(0, 1));
#if PANDREL_LZFSE_BASELINE
      std::printf("  | reference: standard %6.0f (%6.0f) ours %6.0f (%6.0f) standard/ours %.2f"
                  "  | today/reference: standard %.2f ours %.2f",
                  c.best(2), c.median(2), c.best(3), c.median(3), c.paired(2, 3), c.paired(0, 2), c.paired(1, 3));
#endif
      std::printf("\n");
    }
  }
}

void register_all() {
  benchmark::RegisterBenchmark("encode/pages-16m", BM_EncodePages)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("decode/pages-16m", BM_DecodePages)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("decode_into/pages-16m", BM_DecodeIntoPages)->Unit(benchmark::kMillisecond);
  for (const char* name : {"pages-6m.json", "page-1m.json", "page-64k.json", "small-page.json", "random-100k.bin",
                           "zeros-1m.bin", "repeat-pattern.bin"}) {
    benchmark::RegisterBenchmark((std::string("encode/") + name).c_str(), BM_Encode, std::string(name))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("decode/") + name).c_str(), BM_Decode, std::string(name))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("decode_into/") + name).c_str(), BM_DecodeInto, std::string(name))
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  print_decode_ratios();
  compare_decoders();
  benchmark::Shutdown();
  return 0;
}
