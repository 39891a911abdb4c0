// A throw-away home folder for window tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace sw::app::testing {

// Makes a uniquely named folder under the system temp path and removes the whole tree at
// destruction; copying is deleted because two owners would remove the same folder.
class Home {
public:
    Home() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ui-home-XXXXXX").string();
        // mkdtemp writes the final name into tmpl in place; if it fails, dir stays empty.
        if (::mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
    }
    ~Home() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;

    std::string file(const std::string& name) const { return (dir / name).string(); }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(file(name), std::ios::binary) << text;
    }

    std::filesystem::path dir;
};

}  // namespace sw::app::testing
