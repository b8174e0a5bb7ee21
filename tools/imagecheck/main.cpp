// orvex-imagecheck IMAGE: prints and checks every header field and region of
// a boot image; exit status 0 when all checks hold, 1 otherwise.
#include <stdio.h>

#include <vector>

#include "tools/imagecheck/image_check.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  if (f == nullptr) {
    perror(argv[1]);
    return 2;
  }
  std::vector<uint8_t> image;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) image.insert(image.end(), buf, buf + n);
  fclose(f);
  const int failures = check_image(image.data(), image.size(), stdout);
  printf("%s: %d check%s failed\n", argv[1], failures, failures == 1 ? "" : "s");
  return failures == 0 ? 0 : 1;
}
