// For the writer's own tests only: run the same cases with the named
// temporaries of file systems without O_TMPFILE.
#pragma once

namespace dorvak_files::testing {

// While one lives, writers of this binary use named temporaries.
class NamedTemporariesOnly {
 public:
  NamedTemporariesOnly();
  ~NamedTemporariesOnly();
  NamedTemporariesOnly(const NamedTemporariesOnly&) = delete;
  NamedTemporariesOnly& operator=(const NamedTemporariesOnly&) = delete;
};

}  // namespace dorvak_files::testing
