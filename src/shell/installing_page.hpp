#pragma once
// The page window "main" shows while an update is installed: a spinner and
// two lines of text, written into the document already loaded there (no file,
// no asset), until the window is sent to the restarted backend.

#include <string_view>

#include "webview/app.hpp"

namespace velmora::shell {

// Replaces the head (a style sheet) and the body (a live status region) of
// the shown document. The spinner stands still for users who prefer reduced
// motion.
inline constexpr std::string_view kInstallingPageScript =
    R"js(document.head.innerHTML='<meta charset="utf-8"><style>*{box-sizing:border-box}body{margin:0;min-height:100vh;display:grid;place-items:center;padding:32px;background:#f8fbfb;color:#102b5f;font:16px/1.6 Roboto,"Segoe UI",system-ui,sans-serif}main{max-width:480px;text-align:center}.progress{width:80px;height:80px;display:grid;place-items:center;margin:0 auto 24px;border:1px solid #dfe7e7;border-radius:24px;background:#fff}.spinner{width:40px;height:40px;border:3px solid #e4f6f4;border-top-color:#079b98;border-radius:50%;animation:spin .9s linear infinite}@keyframes spin{to{transform:rotate(360deg)}}h1{margin:0 0 8px;font-size:24px;font-weight:600;line-height:1.35}p{margin:0;color:#6683a9}@media (prefers-reduced-motion:reduce){.spinner{animation:none;border-right-color:#079b98}}</style>';document.body.innerHTML='<main role="status" aria-live="polite" aria-busy="true"><div class="progress"><div class="spinner" role="progressbar" aria-label="Установка обновления"></div></div><h1>Устанавливаем обновление</h1><p>Приложение перезапустится автоматически</p></main>';)js";

// Evaluates the script in window "main" without waiting for it; nothing
// without that window, and a failed evaluation is ignored.
void show_installing_page(const webview::App& app);

}  // namespace velmora::shell
