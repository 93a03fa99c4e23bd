// Opening an address in the user's default web browser.
#pragma once

#include <string>

// Hands `url` to the system's opener and returns at once; failures are not reported.
void open_in_browser(const std::string& url);
