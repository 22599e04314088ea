// What a host may have begun that would take in the layer's own draws and dispatches: its
// queries, its conditional render; see hostPassesAllowed in internal.h.
//
// The GL has no query of whether a conditional render is on, but it refuses to begin one while
// another is: a begin and an end on a query object of the layer's tell it, and draw nothing.

#include <cstdio>

#include "internal.h"

namespace {

// A query object of the layer's, ended, with which a conditional render of the host's is told; 0
// until first used.
struct ProbeState {
  static constexpr gpgpu::Part part = gpgpu::Part::hostPasses;
  GLuint probe = 0;
};

// Whether a conditional render of the host's is on: the layer's own begin is refused then. The
// probe's query object is made, by a query that counts nothing, at the first call of a context;
// no query of its target is active by then (those are refused first).
bool hostConditionalRender() {
  GLuint& probe = gpgpu::layerPart<ProbeState>().probe;
  if (probe == 0) {
    glGenQueries(1, &probe);
    glBeginQuery(GL_SAMPLES_PASSED, probe);
    glEndQuery(GL_SAMPLES_PASSED);
  }
  glBeginConditionalRender(probe, GL_QUERY_NO_WAIT);
  if (glGetError() != GL_NO_ERROR) return true;
  glEndConditionalRender();
  return false;
}

}  // namespace

bool gpgpu::hostPassesAllowed(const char* function, const GlOffers& gl) {
  if (stateOwned()) return true;  // a host that makes no GL calls has begun nothing
  for (int i = 0; i < gl.countingQueryCount; ++i) {
    GLint query = 0;
    glGetQueryiv(gl.countingQueries[i], GL_CURRENT_QUERY, &query);
    if (query != 0) {
      const char* name = gpgpu::queryName(gl.countingQueries[i]);
      return fail(
          "%s: the host's %s query (query %d) is active, and it would count the layer's own "
          "passes, which the GL gives no way to leave out; end it (glEndQuery(%s)) before the "
          "call and begin another after",
          function, name, query, name);
    }
  }
  if (gl.conditionalRender && hostConditionalRender()) {
    return fail(
        "%s: the host's conditional render (glBeginConditionalRender) is on, and it would "
        "discard the layer's own passes by its query's result, which the GL gives no way to "
        "leave out; call it after glEndConditionalRender()",
        function);
  }
  return true;
}
