#pragma once
// What a failed libcurl transfer means, said in the user's language. libcurl's own texts
// ("Could not resolve host: …", "Couldn't connect to server") are English and name the
// library's view of the failure; they ended up inside Chinese messages on error cards and in
// the first-run guide. Callers put this detail after their fixed label and write curl's own
// text to the log (curl_log_text). Only for files that already include <curl/curl.h>.

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace k4 {

// `host` is the server's name as the user typed it; empty for "the server".
inline std::string curl_failure_detail(CURLcode code, std::string_view host) {
    const std::string who = host.empty() ? std::string("服务器") : "「" + std::string(host) + "」";
    switch (code) {
        case CURLE_OK:
            return "没有出错";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "找不到" + who + "（域名解析失败）：检查地址有没有写错、网络是否连通";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "找不到代理服务器（域名解析失败）：检查系统的代理设置";
        case CURLE_COULDNT_CONNECT:
            return who + "没有接受连接：服务可能没开、端口不对，或者被防火墙拦了";
        case CURLE_PROXY:
            return "代理服务器没有接通这次连接：检查系统的代理设置";
        case CURLE_OPERATION_TIMEDOUT:
            return "等了太久" + who + "还没有回应：网络慢或服务器忙，稍后再试";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_USE_SSL_FAILED:
            return "和" + who + "的加密连接（TLS）没有建立起来：核对地址该用 http 还是 https，以及电脑的日期时间";
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
            return who + "的证书没有通过验证：地址可能写错了，或者网络里有代理在拦截加密连接";
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return "本机的加密连接（TLS）设置出了问题";
        case CURLE_URL_MALFORMAT:
            return "地址格式不对";
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "只支持 http 和 https 地址";
        case CURLE_TOO_MANY_REDIRECTS:
            return "跳转次数太多，地址可能配错了";
        case CURLE_GOT_NOTHING:
            return who + "什么都没回就断开了连接";
        case CURLE_SEND_ERROR:
            return "发送请求时连接断了";
        case CURLE_RECV_ERROR:
            return "接收回应时连接断了";
        case CURLE_PARTIAL_FILE:
            return "回应还没传完连接就断了";
        case CURLE_WEIRD_SERVER_REPLY:
            return who + "的回应不是正常的网页服务格式";
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return "连接的数据流出错了（HTTP/2）";
        case CURLE_BAD_CONTENT_ENCODING:
            return "回应的压缩格式解不开";
        case CURLE_WRITE_ERROR:
            return "回应没能收下来";
        case CURLE_READ_ERROR:
            return "请求正文没能读出来";
        case CURLE_OUT_OF_MEMORY:
            return "内存不够";
        case CURLE_ABORTED_BY_CALLBACK:
            return "已停止";
        case CURLE_LOGIN_DENIED:
        case CURLE_REMOTE_ACCESS_DENIED:
        case CURLE_AUTH_ERROR:
            return who + "拒绝了访问";
        case CURLE_FILESIZE_EXCEEDED:
            return "回应太大";
        case CURLE_RANGE_ERROR:
            return "服务器不支持分段读取";
        default:
            return "请求没有完成（错误码 " + std::to_string(static_cast<int>(code)) + "）";
    }
}

// libcurl's own words for the log: its code, its generic text and the detail it wrote into
// the transfer's error buffer (which names host and port, never the address's query).
inline std::string curl_log_text(CURLcode code, const char* errbuf) {
    std::string out = "curl " + std::to_string(static_cast<int>(code)) + " " + curl_easy_strerror(code);
    if (errbuf && errbuf[0]) out += " (" + std::string(errbuf).substr(0, 240) + ")";
    return out;
}

}  // namespace k4
