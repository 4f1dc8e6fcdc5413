#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace kestrune {

// Relative names: a file's or folder's path below a folder, components joined by "/". Every
// place that reads one goes through this file: the walk, the export's lines and folders, the
// digests, the snapshot file's names, the progress line and the window's shown names.

// The components of a relative name, split at every "/", in order, each a view into the name:
// "a//b/" has "a", "", "b" and "". The empty name, the folder itself, has none.
class TComponents {
  public:
    class TIterator {
      public:
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;

        TIterator() = default;
        std::string_view operator*() const { return part_; }
        TIterator& operator++() {
            if (end_ == rest_.size()) {
                done_ = true;
            } else {
                Take(end_ + 1);
            }
            return *this;
        }
        TIterator operator++(int) {
            TIterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(std::default_sentinel_t) const { return done_; }

      private:
        friend class TComponents;
        explicit TIterator(std::string_view name) : rest_(name), done_(name.empty()) {
            if (!done_) Take(0);
        }
        void Take(std::size_t start) {
            end_ = rest_.find('/', start);
            if (end_ == std::string_view::npos) end_ = rest_.size();
            part_ = rest_.substr(start, end_ - start);
        }

        std::string_view rest_;  // the whole name
        std::string_view part_;
        std::size_t end_ = 0;  // where `part_` ends in the name
        bool done_ = true;
    };

    explicit TComponents(std::string_view name) : name_(name) {}
    TIterator begin() const { return TIterator(name_); }
    std::default_sentinel_t end() const { return {}; }

  private:
    std::string_view name_;
};

inline TComponents Components(std::string_view name) {
    return TComponents(name);
}

// `name` up to the end of `part`, one of its components: the folder or file that component
// names.
inline std::string_view Through(std::string_view name, std::string_view part) {
    return name.substr(0, static_cast<std::size_t>(part.data() + part.size() - name.data()));
}

// The rule of a name that cannot leave its folder. A ".." component climbs out; an empty or "."
// component names nothing. Each reader holds names to it as strictly as its input asks: the
// export takes a line as the user typed or edited it, where only ".." is refused and the rest is
// read leniently (PlaceOf); OpenBeneath reads a name as openat2 does, which is the same with a
// leading "/" refused too; a snapshot file must hold names as the walk records them, so its load
// refuses both kinds, whichever comes first (FirstFault), and tells the user which.
enum class TComponentKind {
    Name,          // names an entry of its folder
    NamesNothing,  // empty or "."
    Up,            // ".."
};

inline TComponentKind KindOf(std::string_view component) {
    if (component.empty() || component == ".") return TComponentKind::NamesNothing;
    if (component == "..") return TComponentKind::Up;
    return TComponentKind::Name;
}

// Whether a component of `name` is "..".
bool ClimbsOut(std::string_view name);

// The kind of the first component of `name` that is not a Name; Name when every one is.
TComponentKind FirstFault(std::string_view name);

// The place `name` names below its folder, when it does not climb out: its Name components
// joined by "/". "/a.txt", "./a.txt", "a//a.txt/" name the same place as "a.txt"; the empty
// place is the folder itself.
std::string PlaceOf(std::string_view name);

// A name split before its last component: the folder that holds it (empty at the top) and the
// last component (empty when the name ends in "/").
struct TSplitName {
    std::string_view folder;
    std::string_view last;
};

inline TSplitName SplitLast(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) return {{}, name};
    return {name.substr(0, slash), name.substr(slash + 1)};
}

// The folder that holds `name`: the text before its last "/", empty for a name at the top.
inline std::string_view FolderPart(std::string_view name) {
    return SplitLast(name).folder;
}

// Whether `name` lies below the folder `folder`, both places: "a/b" lies below "a", "ab" does
// not, nor does "a" itself.
inline bool IsBelow(std::string_view name, std::string_view folder) {
    return name.size() > folder.size() && name[folder.size()] == '/' && name.starts_with(folder);
}

}  // namespace kestrune
