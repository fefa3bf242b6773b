/* The client engine: open and close connections to data dictionaries and folders of free
 * tables, served by the local server (in this process) or by a remote dictserver over TCP.
 *
 * Plain C, so that any language can call it. Every call returns AE_SUCCESS (0) or an error
 * number; the number and a text that says what failed, where and what to do are then kept for
 * the calling thread and read back with AdsGetLastError. No text ever holds a password.
 *
 * Threads: every call may run on several threads at once. A handle belongs to no thread: it may
 * be closed by AdsDisconnect on another thread than the one that opened it, once; a second close,
 * on any thread, is refused with AE_INVALID_HANDLE. The last error, the connect trace and the
 * timeouts of AdsSetThreadTimeouts are the calling thread's own.
 *
 * Settings: every AdsConnect60 reads ace.ini afresh (see ace.ini(5)), so a
 * change to the file counts from the next connect on; nothing of it is kept between calls.
 *
 * How long a call can block: AdsConnect60 waits on the calling thread, each wait bounded, and
 * AdsCancelConnects ends every wait at once. Reaching a remote server (the name lookup and the
 * connection to each of its addresses together) takes at most [Remote] ConnectTimeout; each of
 * the server's answers after that (the hello, TLS, the open, each step of the login) at most
 * [Remote] ReplyTimeout. Between two answers a dictionary login computes the salted password
 * (PBKDF2) with the server's iteration count, at most 1,000,000 iterations, which no timeout
 * bounds. When no remote server answered and the local type is allowed, the local server then
 * opens the path in this process, as long as the file system takes, and checks a dictionary's
 * password with the dictionary's own iteration count. AdsDisconnect never waits: a goodbye that
 * cannot be sent at once is left unsent. The other calls return at once.
 */
#ifndef ACE_H
#define ACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t UNSIGNED32;
typedef uint16_t UNSIGNED16;
typedef uint8_t UNSIGNED8;
typedef UNSIGNED32 ADSHANDLE;

#if defined(_WIN32)
#define ACE_API __declspec(dllexport)
#else
#define ACE_API __attribute__((visibility("default")))
#endif

/* Server types, combined with | in AdsConnect60's usServerTypes. */
#define ADS_LOCAL_SERVER 0x0001
#define ADS_REMOTE_SERVER 0x0002
#define ADS_AIS_SERVER 0x0004

/* A suggested size for AdsGetLastError's buffer, enough for the texts of everyday paths. It is not
 * a limit: a text that quotes a long path is longer, and AdsGetLastError then cuts it to the
 * buffer given; AdsGetLastErrorText gives any text whole. */
#define ADS_MAX_ERROR_LEN 4096

/* Error numbers. */
#define AE_SUCCESS 0
#define AE_INVALID_ARGUMENT 5001   /* a null pointer, an empty path, no server type */
#define AE_INVALID_HANDLE 5002     /* AdsDisconnect of a handle that is not open */
#define AE_NO_SERVER 5003          /* none of the allowed server types could be reached */
#define AE_TYPE_UNAVAILABLE 5004   /* only server types this engine does not offer were allowed */
#define AE_DRIVE_NOT_MAPPED 5005   /* a drive letter with no folder in [Drives] */
#define AE_NOT_FOUND 5006          /* the path, or a folder on the way, does not exist */
#define AE_NOT_A_DICTIONARY 5007   /* a .ADD path that is a folder, device or foreign file */
#define AE_DAMAGED_DICTIONARY 5008 /* one of our dictionaries, truncated or corrupt */
#define AE_LOGIN_FAILED 5009       /* unknown user or wrong password: one and the same text */
#define AE_PERMISSION_DENIED 5010  /* the operating system refused access */
#define AE_NOT_A_FOLDER 5011       /* a free-table path that is not a folder */
#define AE_UNC_NEEDS_REMOTE 5012   /* a \\server\share path with only the local type allowed */
#define AE_NOT_SERVED 5013         /* the server does not serve that drive, share or path */
#define AE_SERVER_UNREACHABLE 5014 /* refused, unreachable or timed out */
#define AE_PROTOCOL_ERROR 5015     /* the peer broke the protocol or dropped the connection */
#define AE_SERVER_BUSY 5016        /* the server has reached its session limit */
#define AE_SETTINGS_ERROR 5017     /* ace.ini cannot be read or holds a bad value */
#define AE_INTERNAL_ERROR 5018     /* out of memory or an unexpected failure */
/* TLS was asked for but the server does not offer it, its certificate failed the check, or the
 * login could not be bound to the TLS channel. */
#define AE_TLS_FAILED 5019
#define AE_CANCELLED 5020 /* AdsCancelConnects gave up the connect while it waited */
/* Another program holds a lock on the data dictionary file (a change in progress, or a lock it
 * forgot); the text names it as the cause. Try again once that program is done. */
#define AE_DICTIONARY_LOCKED 5021

/* Opens a connection to pucServerPath, trying the allowed server types (remote first, then
 * local; the local one only when no remote server answered). pucUserName and pucPassword are
 * used when the path names a data dictionary (its last component ends in ".ADD", any case) and
 * may be null or empty otherwise. ulOptions is reserved and must be 0. On success *phConnect
 * holds a new handle. */
ACE_API UNSIGNED32 AdsConnect60(const char* pucServerPath, UNSIGNED16 usServerTypes,
                                const char* pucUserName, const char* pucPassword,
                                UNSIGNED32 ulOptions, ADSHANDLE* phConnect);

/* Closes a connection and frees its handle, saying goodbye to a remote server when it can; the
 * handle is freed even when the server is gone. Only a handle that is not open is refused. */
ACE_API UNSIGNED32 AdsDisconnect(ADSHANDLE hConnect);

/* Cancels every AdsConnect60 in progress, in any thread, at the moment of the call: each gives up
 * at once where it waits for a server and fails with AE_CANCELLED; connects that start later are
 * not affected. Safe to call from any thread at any time; always returns AE_SUCCESS. */
ACE_API UNSIGNED32 AdsCancelConnects(void);

/* The calling thread's last error, as its latest AdsConnect60 or AdsDisconnect left it (one that
 * succeeded leaves AE_SUCCESS and an empty text): the number in *pulErrCode and the text,
 * NUL-terminated, in pucBuf, whose size *pusBufLen gives on entry. On return *pusBufLen is the
 * text's length without the NUL; a text longer than the buffer is cut to fit, at a character
 * boundary. Returns AE_INVALID_ARGUMENT, touching nothing, for a null pointer. */
ACE_API UNSIGNED32 AdsGetLastError(UNSIGNED32* pulErrCode, char* pucBuf, UNSIGNED16* pusBufLen);

/* For tools that report on a check (dictcheck): what the calling thread's latest AdsConnect60
 * went through, kept beside its last error until its next AdsConnect60. acServer names the server
 * that answered: "host:port" of a dictserver, "local" for the local server, or "" when none did
 * (so a failure with "" never reached a server). The times are wall-clock milliseconds: reading
 * ace.ini, resolving the server's name, reaching it, opening the path (for a dictserver, until its
 * first answer) and the login (the password's proof, until the final answer); dTotalMs spans the
 * whole call and so also holds what no phase claims. acTls names the TLS version the check ran
 * over ("TLSv1.3"), or is "" without TLS; ulChannelBound is 1 when its login was bound to that TLS
 * channel, else 0. ulServerAnswered is 1 when a server (a dictserver or the local server) read
 * the request and gave the final answer, success or refusal; 0 when none was reached, none spoke
 * the protocol, or the call was refused before any was asked. Callers built against an older
 * ace.h pass the smaller size they know, and get the fields that fit in it. */
#define ADS_MAX_SERVER_NAME_LEN 320
typedef struct {
  UNSIGNED32 ulSize; /* set by the caller to sizeof(ADS_CONNECT_INFO) */
  char acServer[ADS_MAX_SERVER_NAME_LEN];
  double dTotalMs;
  double dSettingsMs;
  double dLookupMs;
  double dConnectMs;
  double dOpenMs;
  double dLoginMs;
  char acTls[16];
  UNSIGNED32 ulChannelBound;
  UNSIGNED32 ulServerAnswered;
} ADS_CONNECT_INFO;

/* Fills *pInfo as described above, up to its ulSize. Returns AE_INVALID_ARGUMENT, touching
 * nothing, for a null pointer or an ulSize smaller than the first version's structure (which
 * ended with dLoginMs). */
ACE_API UNSIGNED32 AdsGetLastConnectInfo(ADS_CONNECT_INFO* pInfo);

/* The calling thread's last error text, whole (AdsGetLastError cuts a text to its buffer, at
 * most 65,535 bytes), NUL-terminated; "" after a call that succeeded. The pointer stays valid
 * until the thread's next AdsConnect60 or AdsDisconnect. Never null. */
ACE_API const char* AdsGetLastErrorText(void);

/* Overrides [Remote] ConnectTimeout and ReplyTimeout of ace.ini for the calling thread's later
 * AdsConnect60 calls, in milliseconds from 1 to 3,600,000; 0 goes back to ace.ini's value. For
 * tools that take a timeout on their command line (dictcheck -t). Returns AE_INVALID_ARGUMENT,
 * changing nothing, for a value out of range. */
ACE_API UNSIGNED32 AdsSetThreadTimeouts(UNSIGNED32 ulConnectMs, UNSIGNED32 ulReplyMs);

#ifdef __cplusplus
}
#endif

#endif /* ACE_H */
