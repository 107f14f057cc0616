// The two halves of the download benchmark: a local HTTPS server for one
// file, and one download of it through downloadFile or the wizard's
// downloadCore.
//
//   download_bench serve FILE [SHA256]  prints "<host> <CA file>", serves
//                                       /file until standard input closes;
//                                       with the SHA-256, also as the one
//                                       stable Paper build of version "bench"
//   download_bench get URL DEST SHA256  downloads with the progress line and
//                                       the SHA-256 check on ("-" for no check,
//                                       to see what the check costs)
//   download_bench core                 downloads Paper "bench" as the wizard
//                                       does, into $HESTREL_HOME/servers, from
//                                       $HESTREL_PAPER_HOST
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "base/output.h"
#include "https_server.h"
#include "net/download.h"
#include "services/core_download.h"
#include "workspace.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && (argc == 3 || argc == 4)) {
    testing_support::HttpsServer server;
    server.serveFile("/file", argv[2]);
    if (argc == 4) {
      struct stat st;
      if (::stat(argv[2], &st) != 0) return 1;
      // The build list in the shape of the Paper download service.
      server.serve("/v3/projects/paper/versions/bench/builds",
                   "[{\"id\": 1, \"channel\": \"STABLE\", \"downloads\": {\"server:default\": {"
                   "\"name\": \"paper-bench-1.jar\", \"checksums\": {\"sha256\": \"" +
                       std::string(argv[3]) + "\"}, \"size\": " + std::to_string(st.st_size) +
                       ", \"url\": \"" + server.url("/file") + "\"}}}]");
    }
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
  if (mode == "core" && argc == 2) {
    Config config;
    config.Core = "paper";
    config.MCVersion = "bench";
    Result<std::string> jar = downloadCore(config, config.Core, config.MCVersion);
    if (!jar.ok()) {
      PrintErr("download failed: " + jar.message() + "\n");
      return 1;
    }
    return 0;
  }
  PrintErr("usage: download_bench serve FILE [SHA256] | get URL DEST SHA256 | core\n");
  return 2;
}
