#include "screen/widgets/traffic_graph.h"

#include "screen/widgets/views_style.h"
#include "service/connections_model.h"
#include "service/traffic_history.h"
#include "translation/clash_translation.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

TrafficGraph::TrafficGraph(TrafficHistory *history, QWidget *parent) : QWidget(parent), history_(history) {
    setObjectName("trafficGraph");
    if (history_) connect(history_, &TrafficHistory::changed, this, qOverload<>(&QWidget::update));
    connect(&ThemeController::instance(), &ThemeController::themeChanged, this, qOverload<>(&QWidget::update));
    setMinimumHeight(views::ViewsStyle::current().graphHeight);
}

QSize TrafficGraph::sizeHint() const { return {400, views::ViewsStyle::current().graphHeight}; }

double TrafficGraph::scaleTop(double peak) {
    if (peak <= 1024) return 1024;
    const double magnitude = std::pow(10.0, std::floor(std::log10(peak)));
    for (double step : {1.0, 2.0, 5.0, 10.0})
        if (peak <= step * magnitude) return step * magnitude;
    return 10 * magnitude;
}

void TrafficGraph::paintEvent(QPaintEvent *) {
    const views::ViewsStyle s = views::ViewsStyle::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF field = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(s.panel);
    p.drawRoundedRect(field, s.radius, s.radius);
    const QRectF plot = field.adjusted(s.margin, s.margin + 12, -s.margin, -s.margin);
    p.setPen(QPen(s.gridLine, 1));
    for (int i = 0; i <= 3; ++i) {
        const qreal y = plot.top() + plot.height() * i / 3;
        p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
    }
    if (!history_) return;
    const double top = scaleTop(history_->peak());
    const auto line = [&](const QVector<double> &v, const QColor &c) {
        QPainterPath path;
        for (int i = 0; i < v.size(); ++i) {
            const QPointF pt(plot.left() + plot.width() * i / (v.size() - 1),
                             plot.bottom() - plot.height() * v[i] / top);
            if (i == 0) path.moveTo(pt);
            else path.lineTo(pt);
        }
        p.setPen(QPen(c, s.lineWidth));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    };
    line(history_->down(), s.downloadLine);
    line(history_->up(), s.uploadLine);
    p.setFont(s.small);
    const QRectF legend = field.adjusted(s.margin, 4, -s.margin, 0);
    p.setPen(s.mutedText);
    p.drawText(legend, Qt::AlignRight | Qt::AlignTop, ConnectionsModel::formatSpeed(qint64(top)));
    p.setPen(s.downloadLine);
    const QString down = "● " + tr_("Download");
    p.drawText(legend, Qt::AlignLeft | Qt::AlignTop, down);
    p.setPen(s.uploadLine);
    p.drawText(legend.adjusted(p.fontMetrics().horizontalAdvance(down) + s.spacing * 2, 0, 0, 0),
               Qt::AlignLeft | Qt::AlignTop, "● " + tr_("Upload"));
}
