#include "app/HttpsFetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include <unistd.h>

namespace quorvel {

namespace {

constexpr int maxRedirects = 5;

struct Sink {
    std::string* body = nullptr;
    std::FILE* file = nullptr;
    std::uint64_t bytes = 0;
    std::uint64_t maxBytes = 0;
    bool tooLarge = false;
};

std::size_t write(char* data, std::size_t size, std::size_t count, void* context) {
    auto& sink = *static_cast<Sink*>(context);
    std::size_t n = size * count;
    if (sink.bytes + n > sink.maxBytes) {
        sink.tooLarge = true;
        return 0;  // makes libcurl stop with a write error
    }
    if (sink.file) {
        if (std::fwrite(data, 1, n, sink.file) != n) return 0;
    } else {
        sink.body->append(data, n);
    }
    sink.bytes += n;
    return n;
}

void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string httpsHost(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    char* scheme = nullptr;
    char* host = nullptr;
    std::string result;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && std::string_view(scheme) == "https") {
        result = host;
        std::transform(result.begin(), result.end(), result.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    curl_free(scheme);
    curl_free(host);
    return result;
}

HttpsResult httpsGet(const HttpsRequest& request) {
    initOnce();
    HttpsResult result;
    const std::string host = httpsHost(request.url);
    if (host.empty()) {
        result.error = "keine https-Adresse: " + request.url;
        return result;
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        result.error = "libcurl nicht verfügbar";
        return result;
    }
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(nullptr, std::fclose);
    if (request.to) {
        file.reset(std::fopen(request.to->c_str(), "wbxe"));
        if (!file) {
            result.error = "Datei nicht anlegbar: " + request.to->string();
            return result;
        }
    }
    std::string url = request.url;
    for (int hop = 0; hop <= maxRedirects; ++hop) {
        Sink sink{&result.body, file.get(), 0, request.maxBytes};
        result.body.clear();
        if (file) {
            // A redirect's own body must not stay in front of the real one.
            std::fflush(file.get());
            if (::ftruncate(::fileno(file.get()), 0) != 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) break;
        }
        CURL* c = curl.get();
        curl_easy_reset(c);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!request.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.caFile.c_str());
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, request.timeoutSeconds);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_USERAGENT, "Quorvel-Updater");
        CURLcode code = curl_easy_perform(c);
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
        result.bytes = sink.bytes;
        if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
            result.error = "Antwort zu groß (über " + std::to_string(request.maxBytes) + " Bytes)";
            return result;
        }
        if (code != CURLE_OK) {
            result.error = curl_easy_strerror(code);
            return result;
        }
        if (result.status >= 300 && result.status < 400) {
            char* location = nullptr;
            curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
            std::string next = location ? location : "";
            if (next.empty() || httpsHost(next) != host) {
                result.error = "Weiterleitung auf einen anderen Rechner abgelehnt: " + next;
                return result;
            }
            url = next;
            continue;
        }
        if (result.status != 200) {
            result.error = "HTTP-Status " + std::to_string(result.status);
            return result;
        }
        if (file && std::fflush(file.get()) != 0) {
            result.error = "Schreiben fehlgeschlagen: " + request.to->string();
            return result;
        }
        result.ok = true;
        return result;
    }
    result.error = "zu viele Weiterleitungen";
    return result;
}

}  // namespace quorvel
