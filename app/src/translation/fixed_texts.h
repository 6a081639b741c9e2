#pragma once
// The texts shown in Chinese whatever the language, by name: notices, dialog buttons and menu
// lines the panel's users read as they are written here (the translation table holds the rest).

#include <QString>

namespace fixedtext {
// Profiles
inline QString profileDownloading() { return QStringLiteral("初始化配置中，请耐心等待"); }
inline QString profileUpdateFailed() { return QStringLiteral("配置更新失败,请关闭应用重新进入"); }
inline QString profileUpdated() { return QStringLiteral("配置更新成功！"); }
inline QString invalidSubscriptionLink() { return QStringLiteral("请导入有效的clash订阅链接"); }
// Panel
inline QString emailCodeSent() { return QStringLiteral("发送成功,请检查您的邮箱获取验证码"); }
inline QString passwordReset() { return QStringLiteral("重置成功,请使用新密码登录"); }
inline QString planActivated() { return QStringLiteral("已开通,请返回应用主界面查看"); }
inline QString paymentNotHere() { return QStringLiteral("该支付方式无法在客户端完成,请在「我的订单」中查看并支付"); }
inline QString noKeyring() { return QStringLiteral("未找到系统密钥环，登录信息只保存到本次退出"); }
// Ads
inline QString adsOnlyForFreeUsers() { return QStringLiteral("广告仅展示于免费用户,成为付费用户即可去除广告"); }
// Dialogs
inline QString cancel() { return QStringLiteral("取消"); }
inline QString confirm() { return QStringLiteral("确定"); }
// Tray
inline QString copyProxyCommand() { return QStringLiteral("复制终端代理命令"); }
inline QString copyProxyCommandTip() { return QStringLiteral("复制代理命令到终端运行"); }
}  // namespace fixedtext
