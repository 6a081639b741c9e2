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
// The language list names each language in itself.
inline QString chineseLanguageName() { return QStringLiteral("中文"); }
// Dialogs
inline QString cancel() { return QStringLiteral("取消"); }
inline QString confirm() { return QStringLiteral("确定"); }
// Tray
inline QString copyProxyCommand() { return QStringLiteral("复制终端代理命令"); }
inline QString copyProxyCommandTip() { return QStringLiteral("复制代理命令到终端运行"); }
// Screens
inline QString activating() { return QStringLiteral("开通中"); }
inline QString allNodesDown() { return QStringLiteral("所有节点暂不可用"); }
inline QString atLeastEight() { return QStringLiteral("长度不小于8"); }
inline QString awaitingPayment() { return QStringLiteral("等待支付"); }
inline QString awaitingPaymentDots() { return QStringLiteral("等待支付..."); }
inline QString back() { return QStringLiteral("返回"); }
inline QString becomeMember() { return QStringLiteral("成为付费会员"); }
inline QString bindReward() { return QStringLiteral("绑定成功即增加512GB流量和30天时长"); }
inline QString bindSiteBot() { return QStringLiteral("绑定官网机器人"); }
inline QString bindTelegramBot() { return QStringLiteral("绑定官方电报机器人"); }
inline QString boostChance() { return QStringLiteral("获得连接加速机会"); }
inline QString cancelOrder() { return QStringLiteral("取消订单"); }
inline QString cancelled() { return QStringLiteral("已取消"); }
inline QString checkNetworkFirst() {
    return QStringLiteral("请检查优先您的网络连接是否正常;如果是节点被墙我们会第一时间修复,请耐心等待");
}
inline QString choosePeriod() { return QStringLiteral("请选择周期"); }
inline QString close() { return QStringLiteral("关闭"); }
inline QString commissionNow() { return QStringLiteral("当前佣金"); }
inline QString commissionPending() { return QStringLiteral("确认中的佣金"); }
inline QString commissionRate() { return QStringLiteral("佣金比例"); }
inline QString commissionTotal() { return QStringLiteral("累计获得的佣金"); }
inline QString completed() { return QStringLiteral("已完成"); }
inline QString confirmShort() { return QStringLiteral("确认"); }
inline QString copied() { return QStringLiteral("复制成功"); }
inline QString copiedShort() { return QStringLiteral("已复制"); }
inline QString copy() { return QStringLiteral("复制"); }
inline QString copyCommandForBot() { return QStringLiteral("点击复制下面命令发送给官方机器人"); }
inline QString couponHint() { return QStringLiteral("输入优惠券结算时会自动抵扣"); }
inline QString couponUnusable() { return QStringLiteral("优惠券不可用"); }
inline QString deducted() { return QStringLiteral("已折抵"); }
inline QString emailCode() { return QStringLiteral("邮箱验证码"); }
inline QString enterCoupon() { return QStringLiteral("请输入优惠券"); }
inline QString enterEmailCode() { return QStringLiteral("请输入邮箱验证码"); }
inline QString enterValidEmail() { return QStringLiteral("请输入有效的Email"); }
inline QString fetchingBindCommand() { return QStringLiteral("正在获取绑定命令…"); }
inline QString fillThisField() { return QStringLiteral("请填写此字段"); }
inline QString forgotPassword() { return QStringLiteral("忘记密码?"); }
inline QString goBind() { return QStringLiteral("去绑定"); }
inline QString goPay() { return QStringLiteral("去支付"); }
inline QString inviteCodes() { return QStringLiteral("邀请码管理"); }
inline QString inviteFriends() { return QStringLiteral("邀请好友"); }
inline QString inviteLoadFailed() { return QStringLiteral("邀请数据加载失败"); }
inline QString inviteReward() {
    return QStringLiteral("每邀请一个注册成功即增加512GB流量和30天时长;邀请的用户购买了套餐,您将获得购买金额20%提成");
}
inline QString joinPartners() { return QStringLiteral("加入我们的合作者计划"); }
inline QString loadFailed() { return QStringLiteral("加载失败"); }
inline QString loading() { return QStringLiteral("正在加载…"); }
inline QString loadingInvites() { return QStringLiteral("正在加载邀请数据…"); }
inline QString loadingServers() { return QStringLiteral("正在加载节点状态…"); }
inline QString login() { return QStringLiteral("登录"); }
inline QString makeInviteCode() { return QStringLiteral("生成邀请码"); }
inline QString memberPerks() { return QStringLiteral("付费会员专用app免广告；可使用全部节点；更多的流量"); }
inline QString moreTutorials() { return QStringLiteral("更多文档使用教程"); }
inline QString noOrdersBuyNow() { return QStringLiteral("暂无订单，立即购买"); }
inline QString noValidPlan() { return QStringLiteral("无有效套餐，请续费"); }
inline QString notNow() { return QStringLiteral("暂不购买"); }
inline QString notice() { return QStringLiteral("公告"); }
inline QString offline() { return QStringLiteral("离线"); }
inline QString online() { return QStringLiteral("在线"); }
inline QString openSite() { return QStringLiteral("打开官网"); }
inline QString orderCancelled() { return QStringLiteral("订单已取消"); }
inline QString ordersLoadFailed() { return QStringLiteral("订单加载失败"); }
inline QString paidActivating() { return QStringLiteral("已支付,正在开通..."); }
inline QString partnerIntro() {
    return QStringLiteral(
        "每邀请一个注册成功即增加512GB流量和30天时长;邀请的用户购买了套餐,您将获得每次购买金额20%提成."
        "对于符合条件的合作者,每邀请一个注册即可额外获得分成.具体政策请查看官网");
}
inline QString paymentNotes() {
    return QStringLiteral("1，支付可能会跳转到浏览器；2,支付通道如果收款方为小卖部，个人等,请放心支付");
}
inline QString paymentPageOpened() { return QStringLiteral("已在浏览器中打开支付页面,支付完成后此处会自动确认。"); }
inline QString paymentReminder() { return QStringLiteral("支付提醒"); }
inline QString people() { return QStringLiteral("人"); }
inline QString plan() { return QStringLiteral("套餐"); }
inline QString qrFailed() { return QStringLiteral("二维码生成失败,请复制下方内容完成支付"); }
inline QString registeredUsers() { return QStringLiteral("已注册用户数"); }
inline QString reload() { return QStringLiteral("重新加载"); }
inline QString reopen() { return QStringLiteral("重新打开"); }
inline QString resetPassword() { return QStringLiteral("重置密码"); }
inline QString retry() { return QStringLiteral("重试"); }
inline QString scanPay() { return QStringLiteral("扫码支付"); }
inline QString scanToPay() { return QStringLiteral("请使用支付应用扫描二维码完成支付,支付完成后此处会自动确认。"); }
inline QString send() { return QStringLiteral("发送"); }
inline QString serversLoadFailed() { return QStringLiteral("节点状态加载失败"); }
inline QString serversNotLoaded() { return QStringLiteral("节点状态尚未加载"); }
inline QString signUpNow() { return QStringLiteral("立即注册"); }
inline QString subscribeNow() { return QStringLiteral("立即订阅"); }
inline QString tagline() { return QStringLiteral("使您的互联网更加私密的应用,让我们一起自由探索这个世界"); }
inline QString tapToCopy() { return QStringLiteral("点击复制"); }
inline QString tapToRetry() { return QStringLiteral("点击重试"); }
inline QString toPay() { return QStringLiteral("待支付"); }
inline QString tutorials() { return QStringLiteral("教程"); }
inline QString unknown() { return QStringLiteral("未知"); }
inline QString unpaidOrder() { return QStringLiteral("您当前有未支付的订单"); }
inline QString unpaidOrderPending() { return QStringLiteral("检测到您还有没支付的订单，请前往官网支付或者取消订单"); }
inline QString unpaidOrderShort() { return QStringLiteral("您当前有未支付订单"); }
inline QString verify() { return QStringLiteral("验证"); }
inline QString view() { return QStringLiteral("查看"); }
inline QString watchAdForBoost() { return QStringLiteral("观看一段15到30秒的激励广告即有机会获得本次连接加速"); }
inline QString watchNow() { return QStringLiteral("立即观看"); }
inline QString withdrawOnSite() { return QStringLiteral("提现、划转等,请访问官网"); }
inline QString balanceLine() { return QStringLiteral("余额抵扣: -%1"); }
inline QString couponUsableLine() { return QStringLiteral("优惠券可用: %1"); }
inline QString discountLine() { return QStringLiteral("优惠: -%1"); }
inline QString handlingLine() { return QStringLiteral("手续费: +%1"); }
inline QString noSiteForDocs() { return QStringLiteral("未获取到官网地址,无法打开文档"); }
inline QString noSiteForInvite() { return QStringLiteral("未获取到官网地址,无法复制邀请链接"); }
inline QString paidNotice() { return QStringLiteral("支付成功,套餐已开通"); }
inline QString priceLine() { return QStringLiteral("价格: %1"); }
inline QString serversBuy() { return QStringLiteral("无法查看节点状态,立即购买"); }
inline QString totalLine() { return QStringLiteral("合计: %1"); }
}  // namespace fixedtext
