// Throughput (bytes of uncompressed data per second) of the LZFSE encoder and decoder on the
// vector inputs and on a generated batch of compact-JSON page documents (about 16 MiB, the size
// of one part of a snapshot bundle), with the compression ratio as a counter. Run on one core, e.g.
//   taskset -c 2 build/bench/bench/lzfse/lzfse_bench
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

namespace {

const std::filesystem::path kInputs = std::filesystem::path(PANDREL_LZFSE_VECTORS) / "in";

std::vector<std::uint8_t> read_input(const std::string& name) {
  std::ifstream file(kInputs / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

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
  benchmark::Shutdown();
  return 0;
}
