#pragma once
// libcurl, loaded when the first HTTP request or address check needs it rather than with the
// program: linked in, it and what it pulls in (a second TLS library, LDAP, SSH, SASL and their
// start-up work) would cost every start some time and memory for requests that most starts make
// only seconds later, or never.
#include <curl/curl.h>

#include <string>

namespace kestrune::platform {

struct CurlLibrary {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*url_cleanup)(CURLU*);
  void (*free)(void*);
};

// The library, loaded and globally initialised once (any thread may ask first); null when it
// cannot be loaded, with the reason in `error` when given.
const CurlLibrary* curl_library(std::string* error = nullptr);

}  // namespace kestrune::platform
