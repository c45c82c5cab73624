#pragma once
// A fresh folder under the temporary directory, removed with everything in it when the object goes.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testsupport
{
class ScratchFolder
{
public:
    // prefix names the folder's owner in /tmp ("brelo-store-test" gives /tmp/brelo-store-test-XXXXXX).
    explicit ScratchFolder(const std::string& prefix = "brelo-test")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("could not make a scratch folder " + pattern);
        root = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return root; }
    // A path inside the folder.
    std::filesystem::path operator/(const std::string& name) const
    {
        return std::filesystem::path(root) / name;
    }

private:
    std::string root;
};
} // namespace testsupport
