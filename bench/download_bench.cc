// The two halves of the download benchmark: a local HTTPS server for one
// file, and one download of it through downloadFile.
//
//   download_bench serve FILE           prints "<host> <CA file>", serves
//                                       /file until standard input closes
//   download_bench get URL DEST SHA256  downloads with the progress line and
//                                       the SHA-256 check on ("-" for no check,
//                                       to see what the check costs)
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "base/output.h"
#include "https_server.h"
#include "net/download.h"
#include "workspace.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) {
    testing_support::HttpsServer server;
    server.serveFile("/file", argv[2]);
    Printf("%s %s\n", server.host().c_str(), testing_support::TestCaFile().c_str());
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
  }
  if (mode == "get" && argc == 5) {
    DownloadCheck check;
    check.hash = std::string(argv[4]) == "-" ? DownloadCheck::Hash::None : DownloadCheck::Hash::Sha256;
    if (check.hash != DownloadCheck::Hash::None) check.hex = argv[4];
    Status s = downloadFile(argv[2], argv[3], check);
    if (!s.ok()) {
      PrintErr("download failed: " + s.message() + "\n");
      return 1;
    }
    return 0;
  }
  PrintErr("usage: download_bench serve FILE | get URL DEST SHA256\n");
  return 2;
}
