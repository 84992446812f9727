// The updater never talks to an update server whose certificate does not verify: a loopback
// TLS server with a self-signed certificate is refused before any request is sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "unit/updater/fixture.h"
#include "updater/updater.h"

namespace orvex::updater {
namespace {

// One TLS connection on 127.0.0.1 with a fresh self-signed certificate for that address.
class SelfSignedServer {
 public:
  SelfSignedServer() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // The validity runs from 60 seconds ago to an hour ahead, so a time check passes. Together
    // with the address in the certificate this leaves the missing chain of trust as the ground for
    // refusal.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Taking the subject as issuer, and signing below with the certificate's own key, is what
    // makes it self-signed.
    X509_set_issuer_name(cert_, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    // X509_add_ext stores a copy, so the extension is freed here. It has to be added before
    // X509_sign, because the signature covers the extensions.
    X509_add_ext(cert_, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert_, key_, EVP_sha256());

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);

    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // The port was left at 0 for bind, so the system picked a free one; getsockname reads it back
    // for Port().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since the thread uses ctx_ and fd_. The socket is already listening, so a
    // client may connect before accept is reached. Just one connection is served.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        handshake_done_ = true;  // a client that accepted the certificate
        SSL_write(ssl, "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 58);
      }
      SSL_free(ssl);
      ::close(c);
    });
  }
  // On Linux, shutting down the listening socket wakes a thread still blocked in accept, so join
  // returns even if no client came. The context is freed after the join because the thread's SSL
  // object is built from it.
  ~SelfSignedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  int Port() const { return port_; }
  bool HandshakeDone() const { return handshake_done_; }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the server thread sets it while the test thread may read it.
  std::atomic<bool> handshake_done_{false};
  std::thread thread_;
};

TEST(UpdaterTLS, ACertificateThatDoesNotVerifyIsRefused) {
  testing::Folder dir;
  SelfSignedServer server;
  Options o;
  o.ManifestURL = "https://127.0.0.1:" + std::to_string(server.Port()) + "/updates/windows/latest.json";
  o.StageDir = (dir.path / "updates").string();
  o.DataDir = dir.path.string();
  o.AutoCheck = false;
  auto u = Updater::New(std::move(o));
  auto r = u->Check();
  // An ASSERT, because r.error() below may be read only when there is an error.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("Update-Server nicht erreichbar: ")) << r.error().Message();
  // The cause in German; libcurl's own text goes to the log only.
  EXPECT_EQ(r.error().Message(), "Update-Server nicht erreichbar: Zertifikat des Servers nicht gültig");
  EXPECT_FALSE(server.HandshakeDone());
}

}  // namespace
}  // namespace orvex::updater
