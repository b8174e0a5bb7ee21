// orvex-imagecheck [--no-payload] IMAGE: prints and checks every header field
// and region of a boot image; exit status 0 when all checks hold, 1 otherwise.
// --no-payload leaves the XZ stream unchecked (images made with a damaged
// stream on purpose).
#include <stdio.h>
#include <string.h>

#include <vector>

#include "tools/imagecheck/image_check.h"

int main(int argc, char** argv) {
  const bool check_payload = !(argc == 3 && strcmp(argv[1], "--no-payload") == 0);
  if (argc != (check_payload ? 2 : 3)) {
    fprintf(stderr, "usage: %s [--no-payload] IMAGE\n", argv[0]);
    return 2;
  }
  const char* path = argv[argc - 1];
  FILE* f = fopen(path, "rb");
  if (f == nullptr) {
    perror(path);
    return 2;
  }
  std::vector<uint8_t> image;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) image.insert(image.end(), buf, buf + n);
  fclose(f);
  const int failures = check_image(image.data(), image.size(), check_payload, stdout);
  printf("%s: %d check%s failed\n", path, failures, failures == 1 ? "" : "s");
  return failures == 0 ? 0 : 1;
}
