/* Test support: a stand-in for libace.so.1 whose loading waits until the test lets it go, for a
 * cancel that comes while the engine loads (adscomponents_test). Its constructor, which runs
 * inside dlopen, writes one byte to the descriptor that $HELD_ENGINE_LOADING names, then waits
 * for one byte on the descriptor that $HELD_ENGINE_RELEASE names. Its calls do nothing and
 * answer AE_SUCCESS. */
#include <stdlib.h>
#include <unistd.h>

#include "engine/ace.h"

__attribute__((constructor)) static void WaitToBeReleased(void) {
  const char* loading = getenv("HELD_ENGINE_LOADING");
  const char* release = getenv("HELD_ENGINE_RELEASE");
  if (loading == NULL || release == NULL) return;
  char byte = 0;
  if (write(atoi(loading), &byte, 1) == 1) (void)read(atoi(release), &byte, 1);
}

UNSIGNED32 AdsConnect60(const char* path, UNSIGNED16 types, const char* user, const char* password,
                        UNSIGNED32 options, ADSHANDLE* connect) {
  (void)path, (void)types, (void)user, (void)password, (void)options, (void)connect;
  return AE_SUCCESS;
}
UNSIGNED32 AdsDisconnect(ADSHANDLE connect) {
  (void)connect;
  return AE_SUCCESS;
}
UNSIGNED32 AdsGetLastError(UNSIGNED32* code, char* text, UNSIGNED16* length) {
  (void)code, (void)text, (void)length;
  return AE_SUCCESS;
}
UNSIGNED32 AdsCancelConnects(void) { return AE_SUCCESS; }
