// The network services' hooks (include/velmora/layer_hooks.h): every remote
// connection closes, the HTTP credentials are forgotten and the kept HTTP
// connections closed at a session's end; mkpath below a remote directory is made by its server; the security
// layer's socket reads and writes (include/velmora/netsocket.h); the release
// of the BASIC values that hold a request, a socket or a messaging session;
// the symbol table's reads of an object's stream, which may be remote; the
// file layer's remote-file operations (include/velmora/remote_files.h); the
// lock manager's locks of a file on another host (include/velmora/remote_locks.h).
#include "velmora/layer_hooks.h"
#include "netremote.h"
#include "remote_dbfile.h"
#include "velmora/dbwrite.h"
#include "velmora/file_services.h"
#include "velmora/http_request.h"
#include "velmora/messaging.h"
#include "velmora/netdblocks.h"
#include "velmora/netfile.h"
#include "velmora/netsocket.h"
#include "velmora/remote_files.h"
#include "velmora/remote_locks.h"
#include "velmora/runtime_hooks.h"
#include "velmora/soap_request.h"
#include "velmora/vdesc.h"

extern "C" void kqn_close_all(void);
extern "C" void netgetinfo30(fdesc *fd, int change);

// Kept in every program that links the engine (cmake/Velmora.cmake).
extern "C" {
char velmora_layer_hooks_netservices = 0;
}

namespace {

[[maybe_unused]] const bool g_installed = [] {
  velmora::hooks::install(velmora::hooks::Step::Connections, [](const kqconfig_rec *) {
    kqn_close_all();
    velmora::net::forget_credentials();
    velmora::net::drop_kept_hosts();
    return 0;
  });
  velmora::hooks::install([](const char *directory, const char *relative) {
    if (!_NETflag || !velmora::net::remote_path(directory, nullptr)) return false;
    const int connection = netfile(directory);
    if (connection > 0) netmkpath(directory, relative, connection);
    return true;
  });
  velmora::set_socket_io(velmora::SocketIo{readSocket, writeSocket});
  velmora::hooks::install(velmora::hooks::ObjectStreams{netfseek, netftell, netfread});
  velmora::remote::FileOps files;
  files.enabled = &_NETflag;
  files.netfile = netfile;
  files.netDBopen = netDBopen;
  files.netDBclose = netDBclose;
  files.netDBread = netDBread;
  files.netDBReadLock = netDBReadLock;
  files.netDBprobe = netDBprobe;
  files.netDBwrite = netDBwrite;
  files.netDBdelete = netDBdelete;
  files.netDBrelease = netDBrelease;
  files.netDBrecordlocked = netDBrecordlocked;
  files.netDBrblok = netDBrblok;
  files.netDBwblok = netDBwblok;
  files.netgetinfo30 = netgetinfo30;
  files.netDBscanread = netDBscanread;
  files.netDBscanread2 = netDBscanread2;
  files.netDBreadbscan = netDBreadbscan;
  files.netDBscnat25 = netDBscnat25;
  files.netDBscandir = netDBscandir;
  files.netopen = netopen;
  files.netclose = netclose;
  files.netread = netread;
  files.netwrite = netwrite;
  files.netlseekdisp = netlseekdisp;
  files.netfopen = netfopen;
  files.netfdopen = netfdopen;
  files.netfclose = netfclose;
  files.netfseek = netfseek;
  files.netftell = netftell;
  files.netfflush = netfflush;
  files.kqn_init = kqn_init;
  velmora::remote::install(files);
  velmora::lock::RemoteLocks locks;
  locks.enabled = &_NETflag;
  locks.connection = netfile;
  locks.operation = netsemop;
  locks.clear_all = netclrlocks;
  locks.single_user = netDB1lock;
  velmora::lock::install_remote_locks(locks);
  using velmora::hooks::install_value_release;
  install_value_release(VD_HTTPREQ, [](vdesc *v) { freeRequest(static_cast<http_request *>(v->w0.obj)); });
  install_value_release(VD_SOAPREQ, [](vdesc *v) { freeSOAPRequest(static_cast<soap_request *>(v->w0.obj)); });
  install_value_release(VD_MSGSESSION, [](vdesc *v) { ymx_release(v->w0.obj); });
  // A socket value closes its socket once: the low byte of w7 marks it closed.
  install_value_release(VD_SOCKET, [](vdesc *v) {
    if ((v->w7 & 0xFF) == 0) closeSocket(static_cast<socket_object *>(v->w0.obj));
    v->w7 = (v->w7 & ~0xFFu) | 1u;
  });
  return true;
}();

} // namespace
