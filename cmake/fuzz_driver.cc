// Runs a libFuzzer target without libFuzzer: every file of the folders given
// on the command line, then a fixed batch of pseudo-random inputs, so the
// normal (sanitized) test build replays the corpus and catches regressions.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static void run_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(buf.data(), buf.size());
}

static int run_path(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) { run_file(path); return 1; }
  int n = 0;
  DIR *d = opendir(path.c_str());
  if (!d) return 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    n += run_path(path + "/" + e->d_name);
  }
  closedir(d);
  return n;
}

int main(int argc, char **argv) {
  int files = 0;
  for (int i = 1; i < argc; i++) files += run_path(argv[i]);
  std::mt19937 rng(12345);
  std::vector<uint8_t> buf;
  for (int i = 0; i < 2000; i++) {
    buf.resize(rng() % 2048);
    for (auto &b : buf) b = static_cast<uint8_t>(rng());
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
  }
  std::printf("replayed %d corpus files and 2000 random inputs\n", files);
  return 0;
}
